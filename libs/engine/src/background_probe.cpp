#include "background_probe.hpp"

#include <system_error>

namespace tavelin {

BackgroundProbe::BackgroundProbe(const Ffmpeg& ffmpeg, const std::filesystem::path& input,
                                 const std::optional<Probe>& given) {
    if (given) {
        finish(*given);
        return;
    }
    try {
        thread_ = std::thread([this, tools = ffmpeg, path = input] { finish(tools.probe(path)); });
    } catch (const std::system_error&) {
        finish(ffmpeg.probe(input));
    }
}

BackgroundProbe::~BackgroundProbe() {
    if (thread_.joinable()) thread_.join();
}

void BackgroundProbe::finish(Result<Probe> r) {
    result_.emplace(std::move(r));
    finished_.store(true, std::memory_order_release);
}

const Result<Probe>* BackgroundProbe::done() const {
    return finished_.load(std::memory_order_acquire) ? &*result_ : nullptr;
}

const Result<Probe>& BackgroundProbe::wait() {
    if (thread_.joinable()) thread_.join();
    return *result_;
}

}  // namespace tavelin
