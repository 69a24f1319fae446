#include "meter_thread.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavelin {

namespace {

// The true peak (four-times oversampling) costs several times the gated loudness, so it is spread
// over lanes that take turns block by block; the gate runs alongside on a thread of its own.
constexpr size_t kLanes = 3;
// Queued blocks: enough for each worker to fall a block or two behind without stalling the
// caller. The buffers are reused, so memory stays at a few blocks whatever the input's length.
constexpr size_t kSlots = 8;
constexpr size_t kHistory = TruePeakMeter::kHistory;

struct Slot {
    std::vector<float> samples;  // kHistory samples of history, then the block
    int pending = 0;             // workers still to read it; 0 = free
    std::span<const float> history() const { return std::span(samples).first(kHistory); }
    std::span<const float> block() const { return std::span(samples).subspan(kHistory); }
};

}  // namespace

struct MeterThread::Shared {
    Shared(LoudnessGate g, std::vector<TruePeakMeter> l)
        : gate(std::move(g)), lanes(std::move(l)), lane_peak(lanes.size(), 0.0), history(kHistory, 0.0f) {}

    LoudnessGate gate;
    std::vector<TruePeakMeter> lanes;
    std::vector<double> lane_peak;
    std::vector<float> history;  // the caller's: the last kHistory samples handed over

    std::mutex mutex;
    std::condition_variable changed;
    std::array<Slot, kSlots> slots;
    uint64_t produced = 0;  // blocks handed over; block n sits in slots[n % kSlots]
    bool draining = false;  // finish: measure what is queued, then end
    bool abandon = false;   // destruction: end now
    std::optional<Error> failure;
    std::vector<std::thread> workers;

    // Measures one block: the gate when `lane` is absent, else that true-peak lane.
    Result<void> measure(std::optional<size_t> lane, const Slot& slot) {
        if (!lane) return gate.add(slot.block());
        auto p = lanes[*lane].peak(slot.history(), slot.block());
        if (!p) return std::move(p).error();
        lane_peak[*lane] = std::max(lane_peak[*lane], *p);
        return ok();
    }

    // The gate reads every block; lane k reads blocks k, k + kLanes, ...
    void work(std::optional<size_t> lane) {
        const uint64_t stride = lane ? kLanes : 1;
        std::unique_lock lock(mutex);
        for (uint64_t n = lane.value_or(0);; n += stride) {
            changed.wait(lock, [&] { return abandon || n < produced || draining; });
            if (abandon || n >= produced) return;
            Slot& slot = slots[n % kSlots];
            const bool skip = failure.has_value();
            lock.unlock();
            auto r = skip ? ok() : measure(lane, slot);
            lock.lock();
            if (!r && !failure) failure = std::move(r).error();
            if (--slot.pending == 0) changed.notify_all();
        }
    }

    void stop(bool drain) {
        {
            std::lock_guard lock(mutex);
            (drain ? draining : abandon) = true;
        }
        changed.notify_all();
        for (auto& w : workers) w.join();
        workers.clear();
    }

    // Copies history and block into a free slot and keeps the block's tail as the next history.
    void fill(Slot& slot, std::span<const float> block) {
        slot.samples.assign(history.begin(), history.end());
        slot.samples.insert(slot.samples.end(), block.begin(), block.end());
        history.assign(slot.samples.end() - kHistory, slot.samples.end());
    }
};

Result<MeterThread> MeterThread::start(TruePeak true_peak) {
    auto gate = LoudnessGate::create();
    if (!gate) return std::move(gate).error();
    std::vector<TruePeakMeter> lanes;
    const size_t lane_count = true_peak == TruePeak::Measured ? kLanes : 0;
    for (size_t i = 0; i < lane_count; ++i) {
        auto l = TruePeakMeter::create();
        if (!l) return std::move(l).error();
        lanes.push_back(std::move(*l));
    }
    MeterThread m;
    m.shared_ = std::make_unique<Shared>(std::move(*gate), std::move(lanes));
    Shared* s = m.shared_.get();
    try {
        s->workers.emplace_back([s] { s->work(std::nullopt); });
        for (size_t i = 0; i < lane_count; ++i) s->workers.emplace_back([s, i] { s->work(i); });
    } catch (...) {
        s->stop(false);  // no workers: add() measures on the caller's thread
    }
    return m;
}

MeterThread::MeterThread() = default;
MeterThread::MeterThread(MeterThread&&) noexcept = default;
MeterThread& MeterThread::operator=(MeterThread&&) noexcept = default;

MeterThread::~MeterThread() {
    if (shared_) shared_->stop(false);
}

Result<void> MeterThread::add(std::span<const float> samples) {
    Shared& s = *shared_;
    if (samples.empty()) {
        std::lock_guard lock(s.mutex);
        if (s.failure) return *s.failure;
        return ok();
    }
    if (s.workers.empty()) {
        Slot& slot = s.slots[0];
        s.fill(slot, samples);
        TAVELIN_TRY(s.measure(std::nullopt, slot));
        return s.lanes.empty() ? ok() : s.measure(0, slot);
    }
    std::unique_lock lock(s.mutex);
    Slot& slot = s.slots[s.produced % kSlots];
    s.changed.wait(lock, [&] { return slot.pending == 0 || s.failure; });
    if (s.failure) return *s.failure;
    lock.unlock();
    s.fill(slot, samples);  // free, so no worker reads it until it is counted as produced
    lock.lock();
    slot.pending = s.lanes.empty() ? 1 : 2;  // the gate and one lane
    ++s.produced;
    lock.unlock();
    s.changed.notify_all();
    return ok();
}

Result<LoudnessReading> MeterThread::finish() {
    Shared& s = *shared_;
    s.stop(true);
    if (s.failure) return *s.failure;
    auto lufs = s.gate.integrated_lufs();
    if (!lufs) return std::move(lufs).error();
    if (s.lanes.empty()) return LoudnessReading{*lufs, std::numeric_limits<double>::quiet_NaN()};
    const double peak = *std::max_element(s.lane_peak.begin(), s.lane_peak.end());
    return LoudnessReading{*lufs, true_peak_dbtp(peak)};
}

}  // namespace tavelin
