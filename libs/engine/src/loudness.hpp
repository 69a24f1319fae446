// EBU R128 loudness measurement and the look-ahead peak limiter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

struct LoudnessReading {
    double integrated_lufs;  // -infinity when nothing passes the gates
    double true_peak_dbtp;   // NaN when it was not measured
};

// One channel at 48 kHz.
class LoudnessMeter {
public:
    static Result<LoudnessMeter> create();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
    ~LoudnessMeter();

    Result<void> add(std::span<const float> samples);
    Result<LoudnessReading> finish();

private:
    struct State;
    explicit LoudnessMeter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// LoudnessMeter's reading taken in parts that can run on separate threads, with the same meter
// settings and exactly the same result: the gated loudness over the whole signal on one meter, and
// the true peak over consecutive stretches on others, each stretch preceded by the samples before
// it so the meter's oversampling filter holds what it would hold in one continuous run.
class LoudnessGate {
public:
    static Result<LoudnessGate> create();
    LoudnessGate(LoudnessGate&&) noexcept;
    LoudnessGate& operator=(LoudnessGate&&) noexcept;
    ~LoudnessGate();
    Result<void> add(std::span<const float> samples);
    Result<double> integrated_lufs();

private:
    struct State;
    explicit LoudnessGate(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class TruePeakMeter {
public:
    // Samples of history each stretch needs; far more than the filter's length.
    static constexpr size_t kHistory = 256;

    static Result<TruePeakMeter> create();
    TruePeakMeter(TruePeakMeter&&) noexcept;
    TruePeakMeter& operator=(TruePeakMeter&&) noexcept;
    ~TruePeakMeter();
    // Linear true peak of `stretch` (the sample peak included). `history` holds the kHistory
    // samples before it, zeros standing in for those before the signal's start.
    Result<double> peak(std::span<const float> history, std::span<const float> stretch);

private:
    struct State;
    explicit TruePeakMeter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A linear true peak in dBTP, floored at 1e-9.
double true_peak_dbtp(double linear_peak);

// Keeps samples under -1 dBFS with a 240-sample (5 ms) look-ahead; output is delayed by 240 samples.
class Limiter {
public:
    static constexpr size_t kLookahead = 240;

    Limiter();
    // Consumes one sample and appends zero or one sample to `out`.
    void step(float x, std::vector<float>& out);
    // Pushes out every sample still held (steps kLookahead zeros).
    void flush(std::vector<float>& out);

private:
    static constexpr size_t kRing = kLookahead + 1;

    // Fixed-size rings with room for kLookahead + 1 entries; never reallocate.
    std::array<float, kRing> delay_{};
    size_t head_ = 0;
    size_t count_ = 0;
    // The queued required gains below 1.0, kept as their running minima: from the front, each entry
    // is the smallest gain among itself and every newer one, so the front is the window minimum
    // (1.0 when none is queued).
    std::array<float, kRing> min_gain_{};
    std::array<uint64_t, kRing> min_seq_{};
    size_t min_head_ = 0;
    size_t min_count_ = 0;
    uint64_t pushed_ = 0;
    float gain_ = 1.0f;
};

// Gain that brings `integrated_lufs` to `target_lufs`; 1.0 below -60 LUFS or when not finite.
float loudness_gain(double integrated_lufs, double target_lufs);

}  // namespace tavelin
