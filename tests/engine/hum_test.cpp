#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "filters.hpp"
#include "fixtures.hpp"
#include "tone_level.hpp"

namespace tavelin {
namespace {

using test::hum;
using test::tone_level_db;

// About 12 s of real speech, spoken once per test program.
const std::vector<float>& speech() {
    static const std::vector<float> s = [] {
        std::vector<float> v = test::speech_samples(
            "The quick brown fox jumps over the lazy dog. A recording made in a small room picks up "
            "the hum of the mains wiring, and the listener hears it under every word that is spoken. "
            "Good repair removes the hum and leaves the voice as it was.");
        while (v.size() < 12 * 48000) v.insert(v.end(), v.begin(), v.end());
        return v;
    }();
    return s;
}

std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

class HumUnderSpeech : public ::testing::TestWithParam<double> {};

TEST_P(HumUnderSpeech, IsDetectedAndCutByThirtyDbAtTheFirstThreeHarmonics) {
    const double f0 = GetParam();
    const std::vector<float> in = mix(speech(), hum(speech().size(), f0, 0.03f));

    const auto found = detect_hum(in);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, f0);

    std::vector<float> out = in;
    Dehum(*found).process(out);

    // Skip the first 2 s, where the narrow notches settle; 8 s put every harmonic on a bin.
    const size_t start = 2 * 48000, len = 8 * 48000;
    for (int k = 1; k <= 3; ++k) {
        const double before = tone_level_db(in, k * f0, start, len);
        const double after = tone_level_db(out, k * f0, start, len);
        EXPECT_GE(before - after, 30.0) << "harmonic " << k << " at " << k * f0 << " Hz";
    }
    // The voice itself passes: a tone between the notches keeps its level.
    std::vector<float> probe = in;
    const std::vector<float> tone = test::sine(probe.size(), 1234.0, 0.05f);
    for (size_t i = 0; i < probe.size(); ++i) probe[i] += tone[i];
    Dehum(*found).process(probe);
    EXPECT_NEAR(tone_level_db(probe, 1234.0, start, len), tone_level_db(mix(in, tone), 1234.0, start, len), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Mains, HumUnderSpeech, ::testing::Values(50.0, 60.0));

TEST(DetectHum, CleanSpeechHasNone) { EXPECT_FALSE(detect_hum(speech()).has_value()); }

TEST(DetectHum, SilenceHasNone) { EXPECT_FALSE(detect_hum(std::vector<float>(480000, 0.0f)).has_value()); }

TEST(DetectHum, NeedsOneSecond) {
    const std::vector<float> loud = hum(48000, 50.0, 0.3f);
    EXPECT_FALSE(detect_hum(std::span(loud).first(47999)).has_value());
    EXPECT_EQ(detect_hum(loud), 50.0);
}

TEST(DetectHum, LooksOnlyAtTheFirstTenSeconds) {
    std::vector<float> x(480000, 0.0f);
    const std::vector<float> late = hum(480000, 60.0, 0.3f);
    x.insert(x.end(), late.begin(), late.end());
    EXPECT_FALSE(detect_hum(x).has_value());
    EXPECT_EQ(detect_hum(std::span(x).subspan(240000)), 60.0);
}

TEST(DetectHum, SixtyWithStrongHarmonicsOverNoise) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x = hum(10 * 48000, 60.0, 0.02f);
    for (float& v : x) v += noise(rng);
    EXPECT_EQ(detect_hum(x), 60.0);
}

TEST(DetectHum, EqualRatiosGoToFifty) {
    // 65,536 samples, so the transform has exactly that length and whole-bin tones have no leakage.
    // Tones on the bins nearest 50/100/150 Hz and 60/120/180 Hz, loud enough that every peak band's
    // 32-bit power overflows to infinity: both ratios are infinite and exactly equal.
    const size_t n = 65536;
    const int bins[] = {68, 137, 205, 82, 164, 246};
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k : bins) v += std::cos(2.0 * std::numbers::pi * k * static_cast<double>(i) / n);
        x[i] = static_cast<float>(1e16 * v);
    }
    EXPECT_EQ(detect_hum(x), 50.0);
    // Without the 50 Hz set the same construction says 60, so the tie rule is what picks 50 above.
    for (size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k : {82, 164, 246}) v += std::cos(2.0 * std::numbers::pi * k * static_cast<double>(i) / n);
        x[i] = static_cast<float>(1e16 * v);
    }
    EXPECT_EQ(detect_hum(x), 60.0);
}

TEST(Dehum, TwoBlocksFilterLikeTheirConcatenation) {
    std::vector<float> x = mix(speech(), hum(speech().size(), 50.0, 0.03f));
    x.resize(5 * 48000);
    std::vector<float> whole = x;
    Dehum(50.0).process(whole);

    for (size_t cut : {size_t{0}, size_t{1}, size_t{24000}, size_t{100003}}) {
        std::vector<float> parts = x;
        Dehum d(50.0);
        d.process(std::span(parts).first(cut));
        d.process(std::span(parts).subspan(cut));
        EXPECT_EQ(std::memcmp(parts.data(), whole.data(), whole.size() * sizeof(float)), 0) << "cut at " << cut;
    }
}

TEST(Dehum, NotchesSitAtEightHarmonics) {
    // A steady tone at each harmonic up to the eighth is removed; one at the ninth is not.
    for (int k : {4, 5, 6, 7, 8, 9}) {
        std::vector<float> x = test::sine(12 * 48000, 60.0 * k, 0.1f);
        const std::vector<float> in = x;
        Dehum(60.0).process(x);
        const double cut =
            tone_level_db(in, 60.0 * k, 4 * 48000, 8 * 48000) - tone_level_db(x, 60.0 * k, 4 * 48000, 8 * 48000);
        if (k <= 8) {
            EXPECT_GE(cut, 30.0) << "harmonic " << k;
        } else {
            EXPECT_LT(std::abs(cut), 1.0) << "harmonic " << k;
        }
    }
}

}  // namespace
}  // namespace tavelin
