#include "meter_thread.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavelin {

namespace {

// Enough for the worker to fall a block or two behind without stalling the caller; the buffers
// are reused, so memory stays at a few blocks whatever the input's length.
constexpr size_t kSlots = 4;

}  // namespace

struct MeterThread::Shared {
    explicit Shared(LoudnessMeter m) : meter(std::move(m)) {}

    LoudnessMeter meter;
    std::mutex mutex;
    std::condition_variable filled;  // a block is queued, or the worker is told to stop
    std::condition_variable freed;   // a buffer came back, or the meter failed
    std::array<std::vector<float>, kSlots> slots;
    size_t head = 0;   // oldest queued block
    size_t count = 0;  // queued blocks, the one being measured included
    bool draining = false;  // finish: measure what is queued, then end
    bool abandon = false;   // destruction: end now
    std::optional<Error> failure;
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            filled.wait(lock, [&] { return abandon || count > 0 || draining; });
            if (abandon || count == 0) return;
            std::vector<float>& block = slots[head];
            lock.unlock();
            auto r = failure ? ok() : meter.add(block);
            lock.lock();
            if (!r && !failure) failure = std::move(r).error();
            head = (head + 1) % kSlots;
            --count;
            freed.notify_one();
        }
    }

    void stop(bool drain) {
        {
            std::lock_guard lock(mutex);
            (drain ? draining : abandon) = true;
        }
        filled.notify_one();
        if (worker.joinable()) worker.join();
    }
};

MeterThread::MeterThread(LoudnessMeter meter) : shared_(std::make_unique<Shared>(std::move(meter))) {
    try {
        shared_->worker = std::thread([s = shared_.get()] { s->run(); });
    } catch (...) {
        // No worker: add() measures inline.
    }
}

MeterThread::MeterThread(MeterThread&&) noexcept = default;
MeterThread& MeterThread::operator=(MeterThread&&) noexcept = default;

MeterThread::~MeterThread() {
    if (shared_) shared_->stop(false);
}

Result<void> MeterThread::add(std::span<const float> samples) {
    Shared& s = *shared_;
    if (!s.worker.joinable()) return s.meter.add(samples);
    std::unique_lock lock(s.mutex);
    s.freed.wait(lock, [&] { return s.count < kSlots || s.failure; });
    if (s.failure) return *s.failure;
    if (samples.empty()) return ok();
    std::vector<float>& slot = s.slots[(s.head + s.count) % kSlots];
    lock.unlock();
    slot.assign(samples.begin(), samples.end());  // the worker never touches a slot that is not queued
    lock.lock();
    ++s.count;
    lock.unlock();
    s.filled.notify_one();
    return ok();
}

Result<LoudnessReading> MeterThread::finish() {
    Shared& s = *shared_;
    if (s.worker.joinable()) {
        s.stop(true);
        if (s.failure) return *s.failure;
    }
    return s.meter.finish();
}

}  // namespace tavelin
