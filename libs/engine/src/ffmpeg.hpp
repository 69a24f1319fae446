// ffmpeg children exchanging raw mono 48 kHz little-endian f32 samples with the engine over pipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "output_kind.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// The last 20 lines a child wrote to its standard error, collected by a detached reader thread.
class StderrTail {
public:
    static constexpr size_t kMaxLines = 20;

    // Takes the child's stderr pipe (when it has one) and starts the reader.
    static StderrTail spawn(ChildProcess& child);

    // The collected lines joined with "\n"; "" when none.
    std::string tail() const;
    // Same, after giving the reader up to `max_wait_ms` to reach the end of the stream; used once
    // the child is known to have failed, so its last words make it into the message.
    std::string tail_after_exit(int max_wait_ms = 1000) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// What an encoder said about the file it finished: its final progress report and its own word
// on a failed write.
struct EncoderReport {
    bool ended = false;                // the final report came ("progress=end"): the file was closed
    std::optional<double> out_time_s;  // how far the written streams reach
    std::string write_failure;         // an error line about writing the trailer or closing the file
};

// Reads ffmpeg's "-progress" output (key=value lines, in blocks) and its error lines.
EncoderReport parse_encoder_report(std::string_view progress, std::string_view errors);

struct TimeWindow {
    double start_s;
    double duration_s;
};

// The codec arguments of an audio kind (Remux has none of its own).
std::vector<std::string> audio_codec_args(OutputKind kind);
std::vector<std::string> decoder_args(const std::filesystem::path& input, std::optional<TimeWindow> window);
std::vector<std::string> encoder_args(const std::filesystem::path& output, OutputKind kind,
                                      const std::filesystem::path& source);

class Decoder {
public:
    static constexpr size_t kBlock = 24000;

    static Result<Decoder> open(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                std::optional<TimeWindow> window);

    // Fills `buf` (whole blocks except at the end of the stream); returns the number of samples,
    // 0 at the end of the stream. Samples that are not finite arrive as 0.
    Result<size_t> read_samples(std::span<float> buf);
    // How many samples were not finite and became 0.
    uint64_t replaced_samples() const { return replaced_; }
    // Waits for the child; an unsuccessful exit is an error.
    Result<void> finish();
    // SIGKILL (when not waited for yet) and wait; never fails.
    void kill();

private:
    Decoder(ChildProcess child, StderrTail tail) : child_(std::move(child)), tail_(std::move(tail)) {}
    ChildProcess child_;
    StderrTail tail_;
    uint64_t replaced_ = 0;
};

class Encoder {
public:
    static Result<Encoder> open(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                                OutputKind kind, const std::filesystem::path& source);

    // Samples that are not finite are written as 0.
    Result<void> write_samples(std::span<const float> samples);
    // Closes the input so the child finishes the file, then waits; an unsuccessful exit is an error.
    Result<void> finish();
    // What the child reported once finish() has succeeded.
    const EncoderReport& report() const { return report_; }
    // Closes the input, SIGKILL (when not waited for yet), wait; never fails.
    void kill();
    // The child's error lines, once it has failed.
    std::string errors() const { return tail_.tail_after_exit(); }
    // Ends an encoder that has been given no samples: SIGKILL while its input is still open, so
    // it never sees an end of input and never creates the output file. Never fails.
    void discard();

private:
    Encoder(ChildProcess child, StderrTail tail) : child_(std::move(child)), tail_(std::move(tail)) {}
    ChildProcess child_;
    StderrTail tail_;
    std::vector<float> finite_;  // a block's copy with its non-finite samples zeroed
    EncoderReport report_;
};

struct Ffmpeg;
struct Probe;

// Ffmpeg::probe that another thread can end through `stop` (null: none); ended so, ffprobe is
// killed and reaped and the error is "stopped".
Result<Probe> probe_input(const Ffmpeg& ffmpeg, const std::filesystem::path& input, const StopSignal* stop);

}  // namespace tavelin
