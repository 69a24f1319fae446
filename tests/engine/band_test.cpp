/*
 * Checks the band-splitting pieces: fourth-order Butterworth design, polynomial expansion from
 * roots, zero-phase forward-backward filtering, detection of a signal's upper frequency, and
 * bandwidth substitution. Bandwidth substitution joins the input's low band with a model's high
 * band. Local helpers evaluate a filter's response straight from its coefficients. They also
 * rebuild forward-backward filtering with explicit odd-reflection padding, so filtfilt4 can be
 * compared with it sample by sample. Test noise comes from a seeded Mersenne Twister, so one
 * standard library gives the same signals on every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>

#include "filters.hpp"
#include "tone_level.hpp"

namespace tavelin {
namespace {

using cd = std::complex<double>;

// |H| of a filter at a normalised frequency (1 = Nyquist).
double magnitude(const Filter4& f, double wn) {
    // Evaluates b(z)/a(z) at z⁻¹ = e^(-iπ·wn). wn = 0 gives z = 1 (DC), where |H| is
    // sum(b)/sum(a). wn = 1 gives z = -1 (Nyquist).
    const cd z = std::exp(cd(0.0, -std::numbers::pi * wn));
    cd num = 0.0, den = 0.0, zk = 1.0;
    // Five taps in each polynomial, lowest power first. zk steps through 1, z, z², z³, z⁴.
    for (int k = 0; k < 5; ++k) {
        num += f.b[k] * zk;
        den += f.a[k] * zk;
        zk *= z;
    }
    return std::abs(num / den);
}

// Zero-mean Gaussian samples with standard deviation 0.2.
std::vector<float> white_noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Compares bit patterns rather than values, so -0 and +0 differ and NaNs with the same bits match.
// The size check comes first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The reference values have zero odd denominator terms at a half-band cut-off. They are given to
// four decimals, hence the 1e-4 tolerance.
TEST(Butter4, HalfBandLowPassCoefficients) {
    const Filter4 f = butter4(0.5, false);
    const double b[] = {0.0940, 0.3759, 0.5639, 0.3759, 0.0940};
    const double a[] = {1.0, 0.0, 0.4860, 0.0, 0.0177};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(f.b[i], b[i], 1e-4) << "b" << i;
        EXPECT_NEAR(f.a[i], a[i], 1e-4) << "a" << i;
    }
    // a[0] must be exactly 1, not merely close to it. reference_filtfilt below never divides by
    // a[0].
    EXPECT_EQ(f.a[0], 1.0);
    // The high-pass mirrors it: odd taps change sign, the denominator is the same.
    const Filter4 h = butter4(0.5, true);
    for (int i = 0; i < 5; ++i) {
        // (i % 2 ? -1 : 1) flips taps 1 and 3. Replacing z with -z mirrors the response from w to
        // 1 - w, which at wn = 0.5 turns the low-pass into the high-pass with the same
        // denominator.
        EXPECT_NEAR(h.b[i], (i % 2 ? -1 : 1) * b[i], 1e-4) << "b" << i;
        EXPECT_NEAR(h.a[i], a[i], 1e-4) << "a" << i;
    }
}

TEST(Butter4, ButterworthResponseAtAnyCutoff) {
    // Cut-offs span from near DC to near Nyquist, so the -3 dB point is checked across the whole
    // design range.
    for (double wn : {0.01, 0.1, 0.25, 0.5, 0.9583, 0.99}) {
        const Filter4 lo = butter4(wn, false);
        const Filter4 hi = butter4(wn, true);
        // Unity gain at DC for the low-pass and at Nyquist for the high-pass, to within 1e-9.
        EXPECT_NEAR(magnitude(lo, 0.0), 1.0, 1e-9) << wn;
        EXPECT_NEAR(magnitude(hi, 1.0), 1.0, 1e-9) << wn;
        EXPECT_NEAR(magnitude(lo, wn), std::sqrt(0.5), 1e-6) << wn;  // -3 dB at the cut-off
        EXPECT_NEAR(magnitude(hi, wn), std::sqrt(0.5), 1e-6) << wn;
        // Power complementary: the pair splits the spectrum with nothing lost or doubled.
        for (double w : {0.3 * wn, 0.7 * wn, wn, std::min(1.3 * wn, 0.999)}) {
            const double l = magnitude(lo, w), h = magnitude(hi, w);
            // |L|² + |H|² = 1 is checked below, at and above the cut-off.
            EXPECT_NEAR(l * l + h * h, 1.0, 1e-6) << wn << " at " << w;
        }
    }
}

// The expected values match gain·∏(1 - r·z⁻¹), lowest power first, zero-filled past the number of
// roots. For roots 1 and 2 with gain 3: 3·(1 - 3z⁻¹ + 2z⁻²) = {3, -9, 6}.
TEST(PolyFromRoots, ExpandsProducts) {
    const cd real_roots[] = {1.0, 2.0};
    EXPECT_EQ(poly_from_roots(real_roots, 3.0), (std::array<double, 5>{3.0, -9.0, 6.0, 0.0, 0.0}));
    const cd pair[] = {cd(0.0, 1.0), cd(0.0, -1.0)};
    // A conjugate pair gives real coefficients: (1 - i·z⁻¹)(1 + i·z⁻¹) = 1 + z⁻². Four roots at -1
    // give 0.5·(1 + z⁻¹)⁴ = {0.5, 2, 3, 2, 0.5}.
    EXPECT_EQ(poly_from_roots(pair, 1.0), (std::array<double, 5>{1.0, 0.0, 1.0, 0.0, 0.0}));
    const cd four[] = {-1.0, -1.0, -1.0, -1.0};
    EXPECT_EQ(poly_from_roots(four, 0.5), (std::array<double, 5>{0.5, 2.0, 3.0, 2.0, 0.5}));
    // With no roots, only the gain remains, in the constant term.
    EXPECT_EQ(poly_from_roots({}, 2.0), (std::array<double, 5>{2.0, 0.0, 0.0, 0.0, 0.0}));
}

// Forwards and backwards, written as a direct form I over an explicitly padded copy.
std::vector<float> reference_filtfilt(const Filter4& f, const std::vector<float>& x, size_t pad) {
    // The padding is an odd reflection about each end sample. For x = {1, 3} with pad 1, this
    // gives 2·1 - 3 = -1 before the signal and 2·3 - 1 = 5 after it. x[pad] must exist, so pad may
    // be at most x.size() - 1; the third case's other_pad of 8999 for 9000 samples is exactly that
    // limit.
    std::vector<double> e;
    for (size_t i = pad; i >= 1; --i) e.push_back(2.0 * x[0] - x[i]);
    e.insert(e.end(), x.begin(), x.end());
    for (size_t i = 1; i <= pad; ++i) e.push_back(2.0 * x.back() - x[x.size() - 1 - i]);
    auto run = [&](const std::vector<double>& in) {
        std::vector<double> out(in.size());
        for (size_t n = 0; n < in.size(); ++n) {
            double acc = 0.0;
            for (size_t k = 0; k < 5 && k <= n; ++k) acc += f.b[k] * in[n - k] - (k ? f.a[k] * out[n - k] : 0.0);
            out[n] = acc;
        }
        return out;
    };
    // Filter, reverse, filter again, reverse back. The two passes' phase shifts cancel and the
    // magnitude is squared.
    std::vector<double> y = run(e);
    std::reverse(y.begin(), y.end());
    y = run(y);
    std::reverse(y.begin(), y.end());
    // Drops the padding on both sides so the result lines up with x.
    return std::vector<float>(y.begin() + pad, y.begin() + pad + x.size());
}

TEST(Filtfilt4, ShortSignalsAndPadding) {
    const Filter4 f = butter4(0.3, false);
    // An empty input returns empty, and a single sample comes back unchanged.
    EXPECT_TRUE(filtfilt4(f, {}).empty());
    const std::vector<float> one{0.7f};
    EXPECT_EQ(filtfilt4(f, one), one);

    // Two samples pad one at each end, five pad four, long signals stop at 3,072. The long case
    // uses a very low cut-off, whose slow start-up shows how far the padding reaches.
    struct Case {
        Filter4 f;
        std::vector<float> x;
        size_t pad;
        size_t other_pad;  // a padding that must give a visibly different result
    };
    // Two samples should match padding 1 and five samples padding 4, which is size - 1 in both
    // cases. 9000 samples should match the 3,072 cap. The other_pad values must give a visibly
    // different result: 0 and 3 are one step below, and 8999 is the most the reference accepts.
    const std::vector<Case> cases{{f, {1.0f, 3.0f}, 1, 0},
                                  {f, {0.5f, -1.0f, 2.0f, 0.25f, 1.0f}, 4, 3},
                                  {butter4(0.002, false), white_noise(9000, 1), 3072, 8999}};
    for (const Case& c : cases) {
        const std::vector<float> got = filtfilt4(c.f, c.x);
        const std::vector<float> want = reference_filtfilt(c.f, c.x, c.pad);
        ASSERT_EQ(got.size(), c.x.size());
        // The tolerance absorbs rounding differences between the two implementations.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << c.x.size() << " samples, " << i;
        const std::vector<float> other = reference_filtfilt(c.f, c.x, c.other_pad);
        // Only the end samples are compared, since padding acts mainly near the edges. A different
        // padding must move the first or last sample by more than 1e-4.
        EXPECT_GT(std::abs(other.back() - got.back()) + std::abs(other.front() - got.front()), 1e-4) << c.x.size();
    }
}

TEST(Filtfilt4, RampPassesALowPassUnchangedEvenAtTheEnds) {
    // Odd reflection continues a ramp as a ramp, so a unity-DC zero-phase filter leaves it alone.
    std::vector<float> ramp(20000);
    // The ramp runs from -0.5 to just under 0.5, rising 1/20000 per sample.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.5f + static_cast<float>(i) / 20000.0f;
    const std::vector<float> out = filtfilt4(butter4(0.05, false), ramp);
    // ASSERT stops at the first mismatch instead of logging up to 20000 failures.
    for (size_t i = 0; i < ramp.size(); ++i) ASSERT_NEAR(out[i], ramp[i], 1e-4) << i;
}

// The expected results are 8000 when there is no energy (empty or silent input), 2000 for a lone
// nonzero sample and for a 1 kHz sine, and 20000 for full-band noise.
TEST(DetectFHigh, EdgeSignals) {
    EXPECT_EQ(detect_f_high({}), 8000.0);
    EXPECT_EQ(detect_f_high(std::vector<float>(48000, 0.0f)), 8000.0);
    EXPECT_EQ(detect_f_high(std::vector<float>{0.5f}), 2000.0);
    EXPECT_EQ(detect_f_high(std::vector<float>{0.0f}), 8000.0);
    // Sixteen seconds of noise also runs past the fifteen-second limit checked further down.
    EXPECT_EQ(detect_f_high(white_noise(16 * 48000, 2)), 20000.0);
    EXPECT_EQ(detect_f_high(test::sine(10 * 48000, 1000.0, 0.5f)), 2000.0);
}

TEST(DetectFHigh, FindsTheTopOfBandLimitedNoise) {
    // Noise low-passed at 6 kHz (eighth order in effect): 99 % of its energy lies a little above 6 kHz.
    const std::vector<float> muffled = filtfilt4(butter4(0.25, false), white_noise(10 * 48000, 3));
    // The strict upper bound of 8000 also rules out the no-energy result.
    const double f = detect_f_high(muffled);
    EXPECT_GT(f, 6000.0);
    EXPECT_LT(f, 8000.0);
}

TEST(DetectFHigh, LooksOnlyAtTheFirstFifteenSeconds) {
    // 720000 zeros are 15 s at 48 kHz, followed by 10 s (480000 samples) of noise. Seeing only the
    // silence, the detector returns the no-energy result.
    std::vector<float> x(720000, 0.0f);
    const std::vector<float> late = white_noise(480000, 4);
    x.insert(x.end(), late.begin(), late.end());
    EXPECT_EQ(detect_f_high(x), 8000.0);
}

TEST(BandwidthSub, CutoffIsClampedToTheDesignRange) {
    const std::vector<float> in = white_noise(20000, 5);
    const std::vector<float> model = white_noise(20000, 6);
    struct Case {
        double f_cut, wn;
    } cases[] = {{100.0, 0.01}, {23000.0, 23000.0 / 24000.0}, {30000.0, 0.99}, {6000.0, 0.25}};
    for (const Case& c : cases) {
        // The expected output is built from the public pieces: low-passed input plus high-passed
        // model. same_bits then requires the engine to produce the very same floats, including the
        // order of the addition.
        const std::vector<float> lo = filtfilt4(butter4(c.wn, false), in);
        const std::vector<float> hi = filtfilt4(butter4(c.wn, true), model);
        std::vector<float> want(lo.size());
        for (size_t i = 0; i < want.size(); ++i) want[i] = lo[i] + hi[i];
        EXPECT_TRUE(same_bits(bandwidth_sub(in, model, false, c.f_cut), want)) << c.f_cut;
    }
    // 300 Hz maps to 0.0125, above the floor, so a different output shows the floor only catches
    // cut-offs under 240 Hz.
    EXPECT_FALSE(same_bits(bandwidth_sub(in, model, false, 100.0), bandwidth_sub(in, model, false, 300.0)));
}

TEST(BandwidthSub, KeepsLowBandOfInputAndHighBandOfModel) {
    const size_t n = 4 * 48000;
    // Each signal carries one tone on each side of the 4 kHz split. The input should keep 1 kHz
    // and lose 12 kHz; the model should supply 10 kHz and lose 500 Hz.
    std::vector<float> in = test::sine(n, 1000.0, 0.3f), model = test::sine(n, 10000.0, 0.3f);
    const std::vector<float> in_high = test::sine(n, 12000.0, 0.3f), model_low = test::sine(n, 500.0, 0.3f);
    for (size_t i = 0; i < n; ++i) {
        in[i] += in_high[i];       // to be replaced by the model's treble
        model[i] += model_low[i];  // to be replaced by the input's bass
    }
    const std::vector<float> out = bandwidth_sub(in, model, false, 4000.0);
    // Levels are measured from second 1 to second 3, away from both edges where padding affects
    // the result.
    const size_t start = 48000, len = 2 * 48000;
    EXPECT_NEAR(test::tone_level_db(out, 1000.0, start, len), test::tone_level_db(in, 1000.0, start, len), 0.01);
    EXPECT_NEAR(test::tone_level_db(out, 10000.0, start, len), test::tone_level_db(model, 10000.0, start, len), 0.01);
    // Each threshold is measured against the tone's level in its own source.
    EXPECT_LT(test::tone_level_db(out, 12000.0, start, len), test::tone_level_db(in, 12000.0, start, len) - 60.0);
    EXPECT_LT(test::tone_level_db(out, 500.0, start, len), test::tone_level_db(model, 500.0, start, len) - 40.0);
}

TEST(BandwidthSub, FirstWindowFadesInFromTheInput) {
    const std::vector<float> in = white_noise(10000, 7);
    const std::vector<float> model = white_noise(12000, 8);
    // With the flag false the merged signal comes back as is. With it true, the opening stretch
    // blends from the input into the merged signal.
    const std::vector<float> merged = bandwidth_sub(in, model, false, 5000.0);
    const std::vector<float> first = bandwidth_sub(in, model, true, 5000.0);
    ASSERT_EQ(first.size(), 10000u);  // the shorter of the two
    EXPECT_EQ(first[0], in[0]);
    // t = i/4800 rises linearly over samples 0 to 4799, which is 0.1 s at 48 kHz. At i = 2400 the
    // output is half input, half merged.
    for (size_t i : {1, 1200, 2400, 4799}) {
        const float t = static_cast<float>(i) / 4800.0f;
        // Exact equality means the blend must be computed with this same float expression.
        EXPECT_EQ(first[i], (1.0f - t) * in[i] + t * merged[i]) << i;
    }
    // From sample 4800 onward the fade is over, and the output equals the merged signal exactly.
    for (size_t i = 4800; i < first.size(); ++i) ASSERT_EQ(first[i], merged[i]) << i;

    // Shorter than the fade: it spans the whole signal.
    const std::vector<float> tiny = bandwidth_sub(std::span(in).first(100), std::span(model).first(100), true, 5000.0);
    const std::vector<float> tiny_merged =
        bandwidth_sub(std::span(in).first(100), std::span(model).first(100), false, 5000.0);
    EXPECT_EQ(tiny[0], in[0]);
    EXPECT_EQ(tiny[50], 0.5f * in[50] + 0.5f * tiny_merged[50]);
}

}  // namespace
}  // namespace tavelin
