// EBU R128 loudness measurement and the look-ahead peak limiter.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

struct LoudnessReading {
    double integrated_lufs;  // -infinity when nothing passes the gates
    double true_peak_dbtp;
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
    // Fixed-size rings with room for kLookahead + 1 entries; never reallocate.
    std::array<float, kLookahead + 1> delay_{};
    std::array<float, kLookahead + 1> required_{};
    size_t head_ = 0;
    size_t count_ = 0;
    float gain_ = 1.0f;
};

// Gain that brings `integrated_lufs` to `target_lufs`; 1.0 below -60 LUFS or when not finite.
float loudness_gain(double integrated_lufs, double target_lufs);

}  // namespace tavelin
