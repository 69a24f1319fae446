// The input's probe, run beside the decoder: ffprobe's start-up costs as much as ffmpeg's, and
// the first pass needs nothing from the probe for an output whose name fixes its encoding.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "child_process.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

class BackgroundProbe {
public:
    // Takes `given` when the caller has probed the input already; otherwise the probe waits for
    // `start` or `wait`.
    BackgroundProbe(const Ffmpeg& ffmpeg, std::filesystem::path input, const std::optional<Probe>& given);
    // Stops a probe still running and joins its thread, so neither ffprobe nor the thread
    // outlives the run.
    ~BackgroundProbe();
    BackgroundProbe(const BackgroundProbe&) = delete;
    BackgroundProbe& operator=(const BackgroundProbe&) = delete;

    // Starts ffprobe on a thread of its own (or, when no thread can be made, runs it here). Once.
    void start();
    // The outcome once it is known, without waiting; null until then.
    const Result<Probe>* done() const;
    // The outcome, starting the probe if need be and waiting for it.
    const Result<Probe>& wait();
    // For a run that no longer needs the answer: kills a running ffprobe instead of waiting for
    // it, and keeps one from starting. An outcome not known by then reads as a "stopped" error.
    void stop();

private:
    void finish(Result<Probe> r);

    Ffmpeg ffmpeg_;
    std::filesystem::path input_;
    bool started_ = false;
    std::optional<StopSignal> stop_;       // made before the thread starts; none when no descriptor was left
    std::optional<Result<Probe>> result_;  // written once, before `finished_`
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace tavelin
