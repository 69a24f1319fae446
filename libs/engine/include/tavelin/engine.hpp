// The audio repair engine: probe, decode, repair stages, loudness, encode.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tavelin/error.hpp"

namespace tavelin {

// What ffprobe reports about one input.
struct Probe {
    double duration_s = 0.0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    std::string audio_codec = "?";
    std::optional<std::string> video_codec;  // absent for audio-only files (cover art ignored)
    std::string format_name = "?";
};

// Paths of the ffmpeg and ffprobe executables.
struct Ffmpeg {
    std::filesystem::path ffmpeg;
    std::filesystem::path ffprobe;

    // Finds both tools: in `dir`, then $TAVELIN_FFMPEG_DIR, then build folders next to the program.
    static Result<Ffmpeg> locate(const std::filesystem::path& dir);
    Result<Probe> probe(const std::filesystem::path& input) const;
};

// Processing options of a job or preview.
struct Recipe {
    std::optional<double> loudness;  // integrated-loudness target in LUFS; none = single pass
    std::optional<float> denoise;    // DeepFilterNet3 attenuation limit in dB; none = no denoiser
    bool dehum = false;
    bool studio = false;
    bool bandwidth = false;
    bool upsampler = false;
};

struct Job {
    Recipe recipe;
    std::filesystem::path input;
    std::filesystem::path output;  // its extension chooses the encoding
    std::optional<std::filesystem::path> temp_dir;
    // The input's probe when the caller has one already; otherwise the run probes the input
    // beside its decoder.
    std::optional<Probe> probe;
};

enum class Phase { Process, Encode };

using ProgressFn = std::function<void(double fraction, Phase phase)>;

struct StageSlots;

// One per process, used from one thread at a time. Networks of the studio, bandwidth and codec
// stages load on first use and stay loaded; the denoiser loads afresh for every run.
class Engine {
public:
    // Locates ffmpeg; loads nothing and checks nothing in the models directory. Makes the process
    // ignore SIGPIPE, so a dead ffmpeg child shows up as a write error.
    static Result<Engine> create(const std::filesystem::path& models_dir);

    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // true when the output was fully written, false when stopped by `cancel`. The output appears
    // whole or not at all: it is encoded into a temporary file beside it, checked to hold the whole
    // result, and renamed over the output only then; a failed or cancelled run leaves a file
    // already at the output path as it was. Refused before any child starts: an input or existing
    // output that is not a regular file, a path holding NUL, an output naming the input, an output
    // folder where no file can be created; an output whose container cannot hold the encoding is
    // refused before any processing. Samples that decode as NaN or infinity are taken as 0.
    // Whatever the outcome, no ffmpeg child outlives the call and no temporary file is left. An
    // input ffprobe cannot read fails with ffprobe's error, also when `cancel` was set before the
    // call; a cancel that comes while ffprobe still runs ends it rather than waiting for it.
    // `progress` may be empty; a run that reports progress waits for the input's probe before
    // decoding, for the duration it counts against. Every stage loads before decoding starts.
    Result<bool> run(const Job& job, const ProgressFn& progress, const std::atomic<bool>& cancel);

    // Renders [start_s, start_s + duration_s) of `input` through `recipe` into a 16-bit WAV file.
    // Each stage loads when its turn comes, after the one before it has run. `cancel` is read while
    // decoding and between the stages, not after the last one; false when stopped by it, and then
    // no file is written.
    Result<bool> run_preview(const std::filesystem::path& input, const Recipe& recipe,
                             const std::filesystem::path& wav_path, const std::atomic<bool>& cancel, double start_s,
                             double duration_s);

    const Ffmpeg& ffmpeg() const { return ffmpeg_; }
    const std::filesystem::path& models_dir() const { return models_dir_; }

private:
    Engine(Ffmpeg ffmpeg, std::filesystem::path models_dir);

    Ffmpeg ffmpeg_;
    std::filesystem::path models_dir_;
    std::unique_ptr<StageSlots> slots_;  // the studio, bandwidth and codec stages, once loaded
};

// Mono 48 kHz 16-bit PCM WAV.
Result<void> write_wav16(const std::filesystem::path& path, std::span<const float> samples);

// Removes from `dir` the temporary files of runs ("….f32.tmp" of the loudness pass, ".tavelin-part-…"
// of an output) that no running process can own any more: the process named in the file's name is
// gone, or started after the file was last written (another program got its id), or the file is a
// day old. Touches only regular files of this user. A run sweeps the folders it writes to.
void remove_stale_temporaries(const std::filesystem::path& dir);

// For a program about to end while a run may still be under way on another thread: kills the
// ffmpeg children of every run, removes every run's temporary files, and refuses new ones from
// then on (a run still going then fails). The process should end right after, without running
// destructors under the run's feet.
void end_runs_for_exit();

}  // namespace tavelin
