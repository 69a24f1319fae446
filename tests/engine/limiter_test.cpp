#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

#include "fixtures.hpp"
#include "loudness.hpp"

namespace tavelin {
namespace {

constexpr float kCeiling = 0.8912509f;
constexpr float kRelease = 0.00026035308837890625f;

// The limiter written the plain way: queues, and a full scan for the window minimum every step.
std::vector<float> reference_limit(const std::vector<float>& x) {
    std::deque<float> delay, required;
    float gain = 1.0f;
    std::vector<float> out;
    auto step = [&](float s) {
        const float a = std::fabs(s);
        delay.push_back(s);
        required.push_back(a > kCeiling ? kCeiling / a : 1.0f);
        if (delay.size() <= 240) return;
        const float y = delay.front();
        delay.pop_front();
        required.pop_front();
        float target = 1.0f;
        for (float r : required) target = std::min(target, r);
        if (target < gain) {
            gain = target;
        } else {
            gain = gain + kRelease * (target - gain);
        }
        float v = y * gain;
        if (v < -1.0f) v = -1.0f;
        if (v > 1.0f) v = 1.0f;
        out.push_back(v);
    };
    for (float s : x) step(s);
    for (int i = 0; i < 240; ++i) step(0.0f);
    return out;
}

std::vector<float> limit(const std::vector<float>& x) {
    Limiter lim;
    std::vector<float> out;
    for (float s : x) lim.step(s, out);
    lim.flush(out);
    return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Empty vectors may hold no buffer at all, and memcmp must not be given a null pointer.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(Limiter, MatchesThePlainFormBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::pair<const char*, std::vector<float>>> cases;

    std::vector<float> bursts(200000);
    for (size_t i = 0; i < bursts.size(); ++i) {
        // Quiet stretches, loud stretches, and isolated spikes at varying spacing.
        const float level = (i / 7000) % 3 == 0 ? 3.0f : (i / 7000) % 3 == 1 ? 0.3f : 0.95f;
        bursts[i] = level * u(rng);
        if (rng() % 997 == 0) bursts[i] = 8.0f * u(rng);
    }
    cases.emplace_back("bursts", bursts);

    std::vector<float> speech = test::speech_samples("Loud speech pushed into the limiter.");
    for (float& s : speech) s *= 6.0f;
    cases.emplace_back("loud speech", speech);

    std::vector<float> odd(5000, 0.5f);
    odd[100] = std::numeric_limits<float>::quiet_NaN();
    odd[900] = std::numeric_limits<float>::infinity();
    odd[1500] = -std::numeric_limits<float>::infinity();
    odd[2000] = 1e30f;
    cases.emplace_back("non-finite", odd);

    // Quiet stretches leave no gain below 1.0 queued: peaks spaced around the window length make
    // the queue empty out and refill, right at its edges, and levels just over the ceiling need a
    // gain barely below 1.0.
    std::vector<float> sparse(20000, 0.0f);
    for (size_t i = 0; i < sparse.size(); ++i) sparse[i] = 0.5f * u(rng);
    size_t at = 300;
    for (size_t gap : {239, 240, 241, 242, 1, 2, 480, 481, 3000, 240, 5}) {
        at += gap;
        sparse[at] = (gap % 2 ? -1.0f : 1.0f) * (gap > 400 ? 1.5f : std::nextafter(kCeiling, 2.0f));
    }
    sparse[15000] = 4.0f;
    sparse[15241] = 3.0f;
    sparse[15482] = 3.5f;
    cases.emplace_back("sparse peaks", sparse);

    for (size_t n : {0, 1, 239, 240, 241, 481}) {
        std::vector<float> v(n);
        for (float& s : v) s = 2.0f * u(rng);
        cases.emplace_back("short", v);
    }

    for (const auto& [name, x] : cases) {
        EXPECT_TRUE(same_bits(limit(x), reference_limit(x))) << name << ", " << x.size() << " samples";
    }
}

TEST(Limiter, FewerThanTheLookaheadComeOutOnlyAtTheFlush) {
    Limiter lim;
    std::vector<float> out;
    std::vector<float> in(100);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.004f * static_cast<float>(i);
    in[50] = -1.7822f;  // needs a gain of 0.5
    for (float s : in) lim.step(s, out);
    EXPECT_TRUE(out.empty());
    lim.flush(out);
    ASSERT_EQ(out.size(), in.size());
    // The peak is queued from the very first output on, so everything up to it is scaled by it.
    const float g = kCeiling / 1.7822f;
    for (size_t i = 0; i < 50; ++i) EXPECT_FLOAT_EQ(out[i], in[i] * g) << i;
    EXPECT_LE(std::fabs(out[50]), kCeiling + 1e-3f);

    Limiter empty;
    std::vector<float> none;
    empty.flush(none);
    EXPECT_TRUE(none.empty());
}

TEST(Limiter, KeepsLengthAndStartsWithTheFirstSample) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.8f, 0.8f);
    std::vector<float> in(1000);
    for (float& s : in) s = u(rng);
    Limiter lim;
    std::vector<float> out;
    for (float s : in) lim.step(s, out);
    EXPECT_EQ(out.size(), 1000u - 240u);
    lim.flush(out);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_TRUE(same_bits(out, in));  // nothing above the ceiling: unity gain throughout
}

TEST(Limiter, ConstantHalfIsDelayedByTheLookahead) {
    Limiter lim;
    std::vector<float> out;
    for (int i = 0; i < 240; ++i) lim.step(0.5f, out);
    EXPECT_TRUE(out.empty());
    for (int i = 0; i < 2000; ++i) {
        const size_t before = out.size();
        lim.step(0.5f, out);
        ASSERT_EQ(out.size(), before + 1);
        ASSERT_EQ(out.back(), 0.5f);
    }
    lim.flush(out);
    EXPECT_EQ(out.size(), 2240u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 2240);
}

TEST(Limiter, LonePeakInSilence) {
    // A faint constant bed makes the gain visible around the peak.
    const float bed = 0.01f;
    std::vector<float> in(20000, bed);
    const size_t peak = 1000;
    in[peak] = 2.0f;
    const std::vector<float> out = limit(in);
    ASSERT_EQ(out.size(), in.size());

    const double g = kCeiling / 2.0;
    for (size_t i = 0; i < peak - 240; ++i) ASSERT_EQ(out[i], bed) << i;
    for (size_t i = peak - 240; i < peak; ++i) ASSERT_NEAR(out[i], bed * g, 1e-7) << i;
    EXPECT_NEAR(out[peak], 0.8915, 1e-4);
    EXPECT_LE(out[peak], kCeiling + 1e-3f);

    // Recovery: the gain closes the distance to 1 by a factor 1 - release per sample, e^-1 in 80 ms.
    for (size_t k : {1, 100, 3840, 7680, 15000}) {
        const double expected = 1.0 - (1.0 - g) * std::pow(1.0 - kRelease, static_cast<double>(k + 1));
        EXPECT_NEAR(out[peak + k] / bed, expected, 1e-4) << k << " samples after the peak";
    }
    EXPECT_NEAR(out[peak + 3840] / bed, 1.0 - (1.0 - g) / std::exp(1.0), 1e-3);

    // In true silence only the peak itself is non-zero, at the same level.
    std::vector<float> silent(5000, 0.0f);
    silent[1000] = 2.0f;
    const std::vector<float> alone = limit(silent);
    ASSERT_EQ(alone.size(), silent.size());
    EXPECT_EQ(alone[1000], out[peak]);
    EXPECT_EQ(std::count(alone.begin(), alone.end(), 0.0f), 4999);
}

TEST(Limiter, ClampsToFullScaleAndLetsNanThrough) {
    std::vector<float> in(600, 0.0f);
    in[300] = std::numeric_limits<float>::quiet_NaN();
    in[400] = std::numeric_limits<float>::infinity();  // needs gain 0; one release step later it is clamped
    const std::vector<float> out = limit(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(std::isnan(out[300]));
    EXPECT_EQ(out[400], 1.0f);
    for (float v : out) {
        if (!std::isnan(v)) {
            EXPECT_LE(std::fabs(v), 1.0f);
        }
    }
}

}  // namespace
}  // namespace tavelin
