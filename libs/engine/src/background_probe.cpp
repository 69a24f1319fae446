/*
 * Holds one probe of the input: taken from the caller, or computed by probe_input on a worker
 * thread, or inline when no thread can be made. finish publishes the result with a release store
 * that done reads with acquire, wait joins the thread, and stop raises the StopSignal before the
 * destructor joins.
 */
#include "background_probe.hpp"

#include <system_error>

#include "ffmpeg.hpp"

namespace tavelin {

BackgroundProbe::BackgroundProbe(const Ffmpeg& ffmpeg, std::filesystem::path input, const std::optional<Probe>& given)
    : ffmpeg_(ffmpeg), input_(std::move(input)) {
    // The given probe counts as a started run, so start does nothing and wait returns it at once.
    if (given) {
        started_ = true;
        finish(*given);
    }
}

BackgroundProbe::~BackgroundProbe() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void BackgroundProbe::start() {
    if (started_) return;
    started_ = true;
    // Without a stop signal (no descriptor left) the probe still runs; a cancel then waits for it.
    if (auto s = StopSignal::create()) stop_.emplace(std::move(*s));
    // The pointer is taken before the thread exists, so the thread never reads stop_ itself.
    const StopSignal* stop = stop_ ? &*stop_ : nullptr;
    try {
        thread_ = std::thread([this, stop] { finish(probe_input(ffmpeg_, input_, stop)); });
    } catch (const std::system_error&) {
        finish(probe_input(ffmpeg_, input_, nullptr));
    }
}

void BackgroundProbe::finish(Result<Probe> r) {
    result_.emplace(std::move(r));
    finished_.store(true, std::memory_order_release);
}

const Result<Probe>* BackgroundProbe::done() const {
    return finished_.load(std::memory_order_acquire) ? &*result_ : nullptr;
}

const Result<Probe>& BackgroundProbe::wait() {
    start();
    if (thread_.joinable()) thread_.join();
    return *result_;
}

void BackgroundProbe::stop() {
    if (!started_) {
        started_ = true;
        finish(Error("stopped"));
    } else if (stop_ && !done()) {
        stop_->raise();
    }
}

}  // namespace tavelin
