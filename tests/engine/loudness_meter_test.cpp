/*
 * Checks LoudnessMeter and loudness_gain against fixed expectations: a sine's loudness and true
 * peak, and that the result does not depend on how the samples are split across add calls. It also
 * checks minus infinity for silent, too-short and empty input, and the gain rule at the -60 LUFS
 * floor. measure() feeds a signal to a fresh meter in blocks and returns the finished reading, or
 * a default reading when finishing fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loudness.hpp"
#include "tone_level.hpp"

namespace tavelin {
namespace {

// The last block is shorter. For example, 240000 samples with block 777 gives 308 full blocks
// (239316 samples) and one block of 684.
LoudnessReading measure(const std::vector<float>& x, size_t block = 24000) {
    auto meter = LoudnessMeter::create();
    EXPECT_TRUE(meter.ok());
    for (size_t i = 0; i < x.size(); i += block) {
        const auto added = meter->add(std::span(x).subspan(i, std::min(block, x.size() - i)));
        EXPECT_TRUE(added.ok());
    }
    auto r = meter->finish();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LoudnessReading{};
}

TEST(LoudnessMeter, SineReadsItsKnownLoudnessAndPeak) {
    // BS.1770: a full-scale 1 kHz sine in one channel reads -3.01 LUFS; this one is 20 dB lower.
    const LoudnessReading r = measure(test::sine(5 * 48000, 1000.0, 0.1f));
    // The expected value is -3.01 dB less another 20 dB for the 0.1 amplitude.
    EXPECT_NEAR(r.integrated_lufs, -23.01, 0.1);
    // Peak amplitude 0.1 is 20·log10(0.1) = -20 dB.
    EXPECT_NEAR(r.true_peak_dbtp, -20.0, 0.1);
    // Block size does not matter.
    EXPECT_DOUBLE_EQ(measure(test::sine(5 * 48000, 1000.0, 0.1f), 777).integrated_lufs, r.integrated_lufs);
}

TEST(LoudnessMeter, SilenceAndTooShortAreMinusInfinity) {
    const LoudnessReading silent = measure(std::vector<float>(5 * 48000, 0.0f));
    EXPECT_EQ(silent.integrated_lufs, -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(silent.true_peak_dbtp, -180.0, 1e-9);  // floor of 1e-9

    // 0.3 s is 14400 samples, less than one 400 ms gating block, so no block is measured at all.
    const LoudnessReading short_one = measure(test::sine(48000 * 3 / 10, 1000.0, 0.5f));
    EXPECT_EQ(short_one.integrated_lufs, -std::numeric_limits<double>::infinity());

    const LoudnessReading nothing = measure({});
    EXPECT_EQ(nothing.integrated_lufs, -std::numeric_limits<double>::infinity());
}

TEST(LoudnessGain, FollowsTheFloorRule) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double measured, target;
        float gain;
    } cases[] = {
        {-23.0, -23.0, 1.0f},
        {-33.0, -23.0, static_cast<float>(std::pow(10.0, 0.5))},
        {-10.0, -16.0, static_cast<float>(std::pow(10.0, -0.3))},
        {-60.0, -16.0, static_cast<float>(std::pow(10.0, 2.2))},  // the floor itself still gets a gain
        {-60.000001, -16.0, 1.0f},
        {-inf, -23.0, 1.0f},
        {inf, -23.0, 1.0f},
        {std::numeric_limits<double>::quiet_NaN(), -23.0, 1.0f},
    };
    // The gain is 10^((target - measured)/20), compared with exact float equality. For example,
    // -33 to -23 is +10 dB, so 10^0.5 ≈ 3.162. Exactly -60 still gets its gain. Anything below
    // -60, either infinity and NaN all give exactly 1.
    for (const Case& c : cases) EXPECT_EQ(loudness_gain(c.measured, c.target), c.gain) << c.measured;
}

}  // namespace
}  // namespace tavelin
