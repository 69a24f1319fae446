// The worker: one background thread that owns the Engine and carries out probes, previews, repairs
// and batches one at a time, in the order they arrive, answering with events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "worker/events.hpp"
#include "worker/status.hpp"
#include "tavelin/desktop/shell_host.hpp"
#include "tavelin/engine.hpp"
#include "worker/worker_cmd.hpp"

namespace tavelin::desktop {

inline constexpr const char* kNoEngineText = "The processing engine is still downloading \xe2\x80\x94 one moment.";
inline constexpr const char* kNoFfmpegMessage = "Processing engine not installed yet";

// The texts a failed probe, repair or preview shows the user: one line each, although the engine's
// errors carry ffmpeg's error output line by line.
std::string failure_text(const Error& e);                    // the whole context chain
std::string unreadable_file_text(const Error& probe_error);  // "Could not read this file: {}"

namespace tavelin {

// Starts the worker thread; none when it cannot be started. The program never joins it (it ends
// the process under a running repair); an orderly shutdown closes the channel and joins it.
std::optional<std::thread> spawn(ShellHost& host, CmdReceiver rx, SharedStatus status,
                                 std::filesystem::path engine_dir);

// The thread body: returns when the channel closes.
void run(ShellHost& host, std::filesystem::path engine_dir, CmdReceiver rx, SharedStatus status);

// Builds the engine from `engine_dir` and publishes "ready" (with a message when ffmpeg is missing).
std::optional<Engine> init(ShellHost& host, const SharedStatus& status, std::filesystem::path engine_dir);

// Replaces the shared status (both fields) and emits "tavelin:status".
void set_status(ShellHost& host, const SharedStatus& status, const char* state,
                std::optional<std::string> message = std::nullopt);

// Repairs one file; every failure ends up in the outcome's "error". `probed` is the input's probe
// when the caller has made it already; the engine is handed it rather than probing again.
DoneEvent do_job(ShellHost& host, std::optional<Engine>& engine, uint64_t id, const std::filesystem::path& input,
                 const std::filesystem::path& output, const JobRecipe& recipe, const std::atomic<bool>& cancel,
                 std::optional<Result<Probe>> probed = std::nullopt);

// Handlers of the single requests, run on the worker thread.
void handle_probe(ShellHost& host, const std::optional<Engine>& engine, const cmd::Probe& c);
void handle_job(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Job& c);
void handle_preview(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Preview& c);
void handle_batch(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Batch& c);

}  // namespace tavelin

// Rate-limited "tavelin:progress" with an estimate of the time left.
class JobProgress {
public:
    using Clock = std::chrono::steady_clock;
    JobProgress(ShellHost& host, uint64_t id, Clock::time_point started);
    void operator()(double frac, Phase phase);
    // The same decision at a given instant (the clock is injectable for tests).
    void at(Clock::time_point now, double frac, Phase phase);

private:
    ShellHost& host_;
    uint64_t id_;
    Clock::time_point started_;
    Clock::time_point last_emit_;
};

// Seconds left: 0 while frac <= 0.02, else (1 - frac) * elapsed / frac, truncated.
uint64_t eta_seconds(double frac, double elapsed_s);

struct PreviewWindow {
    double start_s;
    double length_s;
};
// At most 20 s: a recording of 20 s or less is taken whole (at least 1 s), a longer one from a tenth
// of its length, moved earlier only when it would run past the end.
PreviewWindow preview_window(double duration_s);

// "{stem} (repaired).{ext}" for a batch input; `engine` chooses the extension of other formats,
// from `probed` when the caller has probed the input already.
std::string batch_output_name(const std::filesystem::path& input, const std::optional<Engine>& engine,
                              const Result<Probe>* probed = nullptr);

}  // namespace tavelin::desktop
