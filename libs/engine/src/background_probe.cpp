#include "background_probe.hpp"

#include <system_error>

namespace tavelin {

BackgroundProbe::BackgroundProbe(const Ffmpeg& ffmpeg, std::filesystem::path input, const std::optional<Probe>& given)
    : ffmpeg_(ffmpeg), input_(std::move(input)) {
    if (given) {
        started_ = true;
        finish(*given);
    }
}

BackgroundProbe::~BackgroundProbe() {
    if (thread_.joinable()) thread_.join();
}

void BackgroundProbe::start() {
    if (started_) return;
    started_ = true;
    try {
        thread_ = std::thread([this] { finish(ffmpeg_.probe(input_)); });
    } catch (const std::system_error&) {
        finish(ffmpeg_.probe(input_));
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

}  // namespace tavelin
