/*
 * Measures the loudness and true peak of one 48 kHz channel through libebur128, and limits and
 * gains samples. LoudnessMeter reads integrated loudness and true peak from one state.
 * LoudnessGate reads only the loudness, and TruePeakMeter only the peak of one stretch after
 * replaying the samples before it. Each meter owns its ebur128_state through a private State that
 * frees it, and create fails when ebur128_init returns null. Limiter holds kLookahead samples and
 * scales each by the smallest gain the held samples require, dropping at once and recovering
 * slowly.
 */
#include "loudness.hpp"

#include <algorithm>
#include <cmath>
#include <ebur128.h>
#include <string>

namespace tavelin {

namespace {

constexpr unsigned kRate = 48000;
constexpr float kCeiling = 0.8912509f;               // -1 dBFS
constexpr float kRelease = 0.00026035308837890625f;  // 80 ms time constant at 48 kHz

// libebur128 reports bare codes; give them words.
std::string meter_message(int code) {
    switch (code) {
        case EBUR128_ERROR_NOMEM: return "out of memory";
        case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
        case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
        case EBUR128_ERROR_NO_CHANGE: return "no change";
        default: return "error code " + std::to_string(code);
    }
}

Error meter_error(const char* operation, int code) { return Error(meter_message(code)).context(operation); }

}  // namespace

// Owns the libebur128 handle, which is freed only when init produced one. A moved-from meter has a
// null state_, so only the moved-to object may be used.
struct LoudnessMeter::State {
    ebur128_state* st = nullptr;
    ~State() {
        if (st) ebur128_destroy(&st);
    }
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

Result<LoudnessMeter> LoudnessMeter::create() {
    auto state = std::make_unique<State>();
    // One channel with both integrated-loudness and true-peak modes, so finish can read both from
    // the same state.
    state->st = ebur128_init(1, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!state->st) return Error("out of memory").context("creating loudness meter");
    return LoudnessMeter(std::move(state));
}

Result<void> LoudnessMeter::add(std::span<const float> samples) {
    if (samples.empty()) return ok();
    const int rc = ebur128_add_frames_float(state_->st, samples.data(), samples.size());
    if (rc != EBUR128_SUCCESS) return meter_error("adding samples to loudness meter", rc);
    return ok();
}

Result<LoudnessReading> LoudnessMeter::finish() {
    LoudnessReading reading{};
    int rc = ebur128_loudness_global(state_->st, &reading.integrated_lufs);
    if (rc != EBUR128_SUCCESS) return meter_error("reading integrated loudness", rc);
    double peak = 0.0;
    rc = ebur128_true_peak(state_->st, 0, &peak);
    if (rc != EBUR128_SUCCESS) return meter_error("reading true peak", rc);
    reading.true_peak_dbtp = true_peak_dbtp(peak);
    return reading;
}

// For example, 1.0 gives 0 dBTP and 0.5 gives about -6.02 dBTP. Zero or negative peaks hit the
// floor and give -180 dBTP.
double true_peak_dbtp(double linear_peak) { return 20.0 * std::log10(std::max(linear_peak, 1e-9)); }

struct LoudnessGate::State {
    ebur128_state* st = nullptr;
    ~State() {
        if (st) ebur128_destroy(&st);
    }
};

LoudnessGate::LoudnessGate(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoudnessGate::LoudnessGate(LoudnessGate&&) noexcept = default;
LoudnessGate& LoudnessGate::operator=(LoudnessGate&&) noexcept = default;
LoudnessGate::~LoudnessGate() = default;

Result<LoudnessGate> LoudnessGate::create() {
    auto state = std::make_unique<State>();
    // Integrated mode only, so the gate does no oversampled true-peak work.
    state->st = ebur128_init(1, kRate, EBUR128_MODE_I);
    if (!state->st) return Error("out of memory").context("creating loudness meter");
    return LoudnessGate(std::move(state));
}

Result<void> LoudnessGate::add(std::span<const float> samples) {
    if (samples.empty()) return ok();
    const int rc = ebur128_add_frames_float(state_->st, samples.data(), samples.size());
    if (rc != EBUR128_SUCCESS) return meter_error("adding samples to loudness meter", rc);
    return ok();
}

Result<double> LoudnessGate::integrated_lufs() {
    double lufs = 0.0;
    const int rc = ebur128_loudness_global(state_->st, &lufs);
    if (rc != EBUR128_SUCCESS) return meter_error("reading integrated loudness", rc);
    return lufs;
}

struct TruePeakMeter::State {
    ebur128_state* st = nullptr;
    ~State() {
        if (st) ebur128_destroy(&st);
    }
};

TruePeakMeter::TruePeakMeter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TruePeakMeter::TruePeakMeter(TruePeakMeter&&) noexcept = default;
TruePeakMeter& TruePeakMeter::operator=(TruePeakMeter&&) noexcept = default;
TruePeakMeter::~TruePeakMeter() = default;

Result<TruePeakMeter> TruePeakMeter::create() {
    auto state = std::make_unique<State>();
    state->st = ebur128_init(1, kRate, EBUR128_MODE_TRUE_PEAK);
    if (!state->st) return Error("out of memory").context("creating loudness meter");
    return TruePeakMeter(std::move(state));
}

Result<double> TruePeakMeter::peak(std::span<const float> history, std::span<const float> stretch) {
    // An empty stretch reports 0 and feeds the meter nothing, not even the history.
    if (stretch.empty()) return 0.0;
    // The history refills the filter; what it reads for the history itself is not kept, as the
    // meter reports the peak of its last call alone.
    int rc = ebur128_add_frames_float(state_->st, history.data(), history.size());
    // The stretch is fed only when the history went in; either failure reaches the check below.
    if (rc == EBUR128_SUCCESS) rc = ebur128_add_frames_float(state_->st, stretch.data(), stretch.size());
    if (rc != EBUR128_SUCCESS) return meter_error("adding samples to loudness meter", rc);
    double p = 0.0;
    rc = ebur128_prev_true_peak(state_->st, 0, &p);
    if (rc != EBUR128_SUCCESS) return meter_error("reading true peak", rc);
    return p;
}

Limiter::Limiter() = default;

void Limiter::step(float x, std::vector<float>& out) {
    const float a = std::fabs(x);
    // The gain that brings this sample down to the ceiling: for x = 1.6 it is 0.8912509 / 1.6 ≈
    // 0.557. At or under the ceiling it is 1.
    const float required = a > kCeiling ? kCeiling / a : 1.0f;

    // Queue the required gain. Gains of 1.0 are never queued: the target is capped at 1.0 anyway,
    // so the common quiet stretch skips the queue. Older gains not below the new one can never be
    // a window minimum again; dropping them gives exactly the minimum a full scan would find.
    if (required < 1.0f) {
        while (min_count_ > 0) {
            size_t back = min_head_ + min_count_ - 1;
            if (back >= kRing) back -= kRing;
            // Strictly smaller older gains stay. An equal one is dropped, as the new entry covers
            // it for longer.
            if (min_gain_[back] < required) break;
            --min_count_;
        }
        size_t slot = min_head_ + min_count_;
        if (slot >= kRing) slot -= kRing;
        min_gain_[slot] = required;
        // The sequence number lets the entry be recognised when its sample leaves the delay line.
        min_seq_[slot] = pushed_;
        ++min_count_;
    }
    ++pushed_;

    size_t tail = head_ + count_;
    if (tail >= kRing) tail -= kRing;
    delay_[tail] = x;
    // The first kLookahead calls only fill the delay line and emit nothing. From then on each call
    // emits one sample, which gives the 240-sample delay.
    if (++count_ <= kLookahead) return;

    // The oldest sample leaves with its required gain, which is discarded.
    const float y = delay_[head_];
    if (++head_ == kRing) head_ = 0;
    --count_;
    // Entries are queued in sequence order, so only the front can belong to the sample leaving.
    // Afterwards the queue covers exactly the samples still held.
    if (min_count_ > 0 && min_seq_[min_head_] == pushed_ - kRing) {
        if (++min_head_ == kRing) min_head_ = 0;
        --min_count_;
    }

    const float target = min_count_ > 0 ? min_gain_[min_head_] : 1.0f;  // queued gains are all < 1.0

    // Attack is immediate. Release closes kRelease of the remaining gap each sample: from 0.5
    // towards 1.0 that is about 0.00013 per step at first.
    if (target < gain_) {
        gain_ = target;
    } else {
        gain_ = gain_ + kRelease * (target - gain_);
    }

    float v = y * gain_;
    if (v < -1.0f) v = -1.0f;
    if (v > 1.0f) v = 1.0f;
    out.push_back(v);
}

void Limiter::flush(std::vector<float>& out) {
    // Each zero pushed lets one held sample out, so kLookahead of them empty the delay line.
    for (size_t i = 0; i < kLookahead; ++i) step(0.0f, out);
}

float loudness_gain(double integrated_lufs, double target_lufs) {
    // -infinity from the gate, NaN, or very quiet input leave the level unchanged. Otherwise, for
    // example, -23 LUFS with a -16 target gives 10^(7/20) ≈ 2.24.
    if (!std::isfinite(integrated_lufs) || integrated_lufs < -60.0) return 1.0f;
    return static_cast<float>(std::pow(10.0, (target_lufs - integrated_lufs) / 20.0));
}

}  // namespace tavelin
