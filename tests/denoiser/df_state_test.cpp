// The analysis state: window, ERB layout, normalisation and the STFT round trip.
#include "df_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tavelin {
namespace {

// Gives uniform samples in [-0.5, 0.5) that repeat for a given seed.
std::vector<float> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

DFState make_state(std::size_t sr, std::size_t n, std::size_t hop, std::size_t bands, std::size_t min_bins) {
    auto s = DFState::create(sr, n, hop, bands, min_bins);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return std::move(s).value();
}

TEST(ErbWidths, MatchTheBandLayoutOfTheBundle) {
    // The 32 widths add up to 481, which is 960 / 2 + 1 bins.
    const std::vector<std::size_t> expected = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                               7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    DFState s = make_state(48000, 960, 480, 32, 2);
    EXPECT_EQ(s.erb_widths(), expected);
    EXPECT_EQ(s.bins(), 481u);
    // The window scale is 1 / fft size, here 1 / 960.
    EXPECT_FLOAT_EQ(s.window_scale(), 1.0f / 960.0f);
}

TEST(ErbWidths, SurplusOfTheMinimumIsTakenFromTheFollowingBands) {
    // With 5 bins minimum the first 22 bands get exactly 5; band 23 gives back what they
    // borrowed (16 instead of its natural 18); the higher bands keep their natural widths.
    std::vector<std::size_t> expected(22, 5);
    // 22 * 5 = 110 bins plus these ten widths, which total 371, gives exactly 481 bins.
    for (std::size_t w : {16, 20, 24, 28, 31, 37, 42, 50, 56, 67}) expected.push_back(w);
    EXPECT_EQ(erb_band_widths(48000, 960, 32, 5), expected);
}

TEST(ErbWidths, AlwaysCoverEveryBinExactlyOnce) {
    struct Case {
        std::size_t sr, n, bands, min_bins;
    };
    // The cases vary the sample rate, FFT size, band count and minimum width, including a single
    // band.
    for (const Case c :
         {Case{48000, 960, 32, 2}, Case{16000, 320, 32, 2}, Case{44100, 882, 32, 2}, Case{48000, 960, 24, 1},
          Case{48000, 960, 32, 8}, Case{8000, 256, 40, 3}, Case{48000, 960, 1, 2}}) {
        const auto widths = erb_band_widths(c.sr, c.n, c.bands, c.min_bins);
        ASSERT_EQ(widths.size(), c.bands);
        std::size_t sum = 0;
        for (auto w : widths) sum += w;
        // The widths must add up to n / 2 + 1. For example, 882 gives 442 and 256 gives 129.
        EXPECT_EQ(sum, c.n / 2 + 1) << c.sr << "/" << c.n << "/" << c.bands << "/" << c.min_bins;
    }
    EXPECT_EQ(erb_band_widths(16000, 320, 32, 2).back(), 18u);
    EXPECT_EQ(erb_band_widths(44100, 882, 32, 2).back(), 60u);
}

TEST(DFStateCreate, RejectsAHopOverHalfTheFftAndNoBands) {
    // A hop of 481 is more than 960 / 2. The next two lines use zero bands and a zero hop, and a
    // hop of a quarter of the FFT is still accepted.
    EXPECT_FALSE(DFState::create(48000, 960, 481, 32, 2).ok());
    EXPECT_FALSE(DFState::create(48000, 960, 480, 0, 2).ok());
    EXPECT_FALSE(DFState::create(48000, 960, 0, 32, 2).ok());
    EXPECT_TRUE(DFState::create(48000, 960, 240, 32, 2).ok());
}

TEST(NormAlpha, RoundsToTheFewestDecimalsBelowOne) {
    // The exponent is hop / (sr * factor), as the comments below show: 480 / 48000 / 25 = 0.0004.
    // Here e^-0.01 ≈ 0.99005 is 1.0 at one decimal and 0.99 at two, so two decimals are used.
    EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 1.0f), 0.99f);
    EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 0.5f), 0.98f);
    EXPECT_FLOAT_EQ(calc_norm_alpha(16000, 160, 1.0f), 0.99f);
    // e^-0.0004 = 0.99960008: three decimals round to 1, so four are used.
    EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 25.0f), 0.9996f);
    // e^-0.00001 needs five decimals.
    EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, 1000.0f), 0.99999f);
}

TEST(NormAlpha, AFactorOfOneOrMoreEndsInsteadOfLoopingForever) {
    // A negative factor gives e^+0.01, which is above 1. An infinite factor makes the exponent 0
    // and alpha exactly 1.
    EXPECT_GE(calc_norm_alpha(48000, 480, -1.0f), 1.0f);
    EXPECT_FLOAT_EQ(calc_norm_alpha(48000, 480, INFINITY), 1.0f);
}

TEST(NormStates, StartAsRampsBetweenTheirEnds) {
    DFState s = make_state(48000, 960, 480, 32, 2);
    // Gives 96 complex-feature bins for the unit-norm state. The mean state has one entry per
    // band.
    s.init_norm_states(96);
    ASSERT_EQ(s.mean_norm_state().size(), 32u);
    ASSERT_EQ(s.unit_norm_state().size(), 96u);
    EXPECT_FLOAT_EQ(s.mean_norm_state().front(), -60.0f);
    EXPECT_NEAR(s.mean_norm_state().back(), -90.0f, 1e-4);
    // The mean state falls linearly from -60 to -90 over 32 entries, a step of 30 / 31.
    EXPECT_NEAR(s.mean_norm_state()[1], -60.0f - 30.0f / 31.0f, 1e-5);
    EXPECT_FLOAT_EQ(s.unit_norm_state().front(), 0.001f);
    EXPECT_NEAR(s.unit_norm_state().back(), 0.0001f, 1e-9);
    // The unit state falls from 0.001 to 0.0001 over 96 entries, a step of 0.0009 / 95.
    EXPECT_NEAR(s.unit_norm_state()[48], 0.001 - 48 * 0.0009 / 95, 1e-9);
}

TEST(Window, IsPowerComplementaryAndSymmetric) {
    const auto w = vorbis_window(960);
    for (std::size_t i = 0; i < 480; ++i) {
        // w[i]^2 + w[i + 480]^2 = 1 is the condition that lets overlap-add at half the window
        // length reconstruct the signal.
        EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6) << i;
        EXPECT_NEAR(w[i], w[959 - i], 1e-6) << i;
    }
    EXPECT_NEAR(w[0], std::sin(std::numbers::pi / 2 * std::pow(std::sin(0.5 * std::numbers::pi / 2 / 480), 2)), 1e-9);
}

// One analysed frame equals the windowed, scaled DFT of the last N samples.
TEST(Analysis, IsTheScaledDftOfTheWindowedLastFftSizeSamples) {
    const std::size_t n = 64, hop = 16;
    // With n = 64 and hop = 16, four hops fill exactly one FFT frame.
    DFState s = make_state(16000, n, hop, 4, 1);
    const auto x = random_signal(4 * hop, 7);
    std::vector<std::complex<float>> spectrum(s.bins());
    // After the four calls, the last spectrum covers all of x[0..63].
    for (std::size_t f = 0; f < 4; ++f) s.analyse_frame(std::span(x).subspan(f * hop, hop), spectrum);
    const auto& w = s.window();
    // The scale 2 * hop / n^2 = 32 / 4096 = 1/128. For 960 and 480 the same formula gives 1/960,
    // which matches window_scale.
    const double scale = 2.0 * hop / (double(n) * n);
    for (std::size_t k = 0; k < s.bins(); ++k) {
        std::complex<double> acc;
        for (std::size_t i = 0; i < n; ++i) {
            acc += double(x[i] * w[i]) * std::polar(1.0, -2 * std::numbers::pi * double(k * i) / n);
        }
        acc *= scale;
        EXPECT_NEAR(spectrum[k].real(), acc.real(), 1e-5) << k;
        EXPECT_NEAR(spectrum[k].imag(), acc.imag(), 1e-5) << k;
    }
}

// Analysis followed by synthesis gives the input back, N - hop samples later.
TEST(AnalysisSynthesis, ReproducesTheInputDelayedByFftSizeMinusHop) {
    struct Case {
        std::size_t n, hop;
    };
    // The hops are half the FFT size and a quarter of it.
    for (const Case c : {Case{960, 480}, Case{960, 240}, Case{64, 16}}) {
        DFState s = make_state(48000, c.n, c.hop, 8, 1);
        const std::size_t frames = 40;
        const auto x = random_signal(frames * c.hop, 3);
        std::vector<float> y(frames * c.hop);
        std::vector<std::complex<float>> spectrum(s.bins());
        for (std::size_t f = 0; f < frames; ++f) {
            s.analyse_frame(std::span(x).subspan(f * c.hop, c.hop), spectrum);
            s.synthesise_frame(spectrum, std::span(y).subspan(f * c.hop, c.hop));
        }
        // For example, the delay is 480 samples at 960/480 and 720 samples at 960/240.
        const std::size_t delay = c.n - c.hop;
        double max_err = 0;
        for (std::size_t i = 0; i + delay < y.size(); ++i)
            max_err = std::max(max_err, double(std::abs(y[i + delay] - x[i])));
        EXPECT_LT(max_err, 1e-5) << c.n << "/" << c.hop;
        // The state starts empty, so the first delay samples of output must be near zero.
        for (std::size_t i = 0; i < delay; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-6) << i;
    }
}

TEST(Synthesis, IgnoresTheImaginaryPartsOfTheOuterBins) {
    DFState a = make_state(48000, 960, 480, 32, 2);
    DFState b = make_state(48000, 960, 480, 32, 2);
    std::vector<std::complex<float>> spectrum(481);
    std::mt19937 rng(5);
    std::normal_distribution<float> d;
    for (auto& v : spectrum) v = {d(rng), d(rng)};
    auto spec_b = spectrum;
    // Bins 0 and 480 are the DC and Nyquist bins of a real signal. Changing their imaginary parts
    // must not change the output.
    spec_b[0].imag(123.0f);
    spec_b[480].imag(-7.0f);
    std::vector<float> ya(480), yb(480);
    // Two frames are run so that the overlap carried into the second frame is compared as well.
    for (int f = 0; f < 2; ++f) {
        a.synthesise_frame(spectrum, ya);
        b.synthesise_frame(spec_b, yb);
        for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(ya[i], yb[i]);
    }
}

TEST(ErbFeatures, FollowTheBandPowerAndTheRunningMean) {
    DFState s = make_state(48000, 960, 480, 32, 2);
    s.init_norm_states(96);
    const float alpha = 0.99f;
    std::vector<std::complex<float>> spectrum(481);
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 0.01f);
    for (auto& v : spectrum) v = {d(rng), d(rng)};

    std::vector<double> mean(s.mean_norm_state().begin(), s.mean_norm_state().end());
    std::vector<float> out(32);
    for (int frame = 0; frame < 3; ++frame) {
        s.erb_features(spectrum, alpha, out);
        std::size_t bin = 0;
        for (std::size_t b = 0; b < 32; ++b) {
            double p = 0;
            const std::size_t width = s.erb_widths()[b];
            // Band power is the mean of |X|^2 over the bins of the band.
            for (std::size_t i = 0; i < width; ++i, ++bin) p += std::norm(std::complex<double>(spectrum[bin])) / width;
            // The 1e-10 floor turns zero power into -100 dB instead of minus infinity.
            const double e = 10 * std::log10(p + 1e-10);
            mean[b] = e * (1 - alpha) + mean[b] * alpha;
            // The feature is the distance from the running mean, divided by 40.
            EXPECT_NEAR(out[b], (e - mean[b]) / 40, 1e-5) << frame << "/" << b;
            // The state is kept in float across frames, so it gets a looser tolerance than the
            // reference in double.
            EXPECT_NEAR(s.mean_norm_state()[b], mean[b], 1e-3) << frame << "/" << b;
        }
    }
}

TEST(ErbFeatures, ASilentSpectrumReadsMinus100Decibels) {
    DFState s = make_state(48000, 960, 480, 32, 2);
    s.init_norm_states(96);
    const std::vector<std::complex<float>> silent(481);
    std::vector<float> out(32);
    s.erb_features(silent, 0.99f, out);
    // m0 = -1 - 59.4 = -60.4.
    const float m0 = -100.0f * 0.01f + -60.0f * 0.99f;  // band 0 started at -60
    EXPECT_NEAR(s.mean_norm_state()[0], m0, 1e-4);
    // (-100 + 60.4) / 40 = -0.99.
    EXPECT_NEAR(out[0], (-100.0f - m0) / 40.0f, 1e-5);
    // Band 31 started at -90, so its mean is -1 - 89.1 = -90.1 and the feature is -9.9 / 40 =
    // -0.2475.
    EXPECT_NEAR(out[31], (-100.0f - (-1.0f + -90.0f * 0.99f)) / 40.0f, 1e-4);
}

TEST(ComplexFeatures, DivideBySquareRootOfTheRunningMagnitude) {
    DFState s = make_state(48000, 960, 480, 32, 2);
    s.init_norm_states(96);
    const float alpha = 0.99f;
    std::vector<std::complex<float>> spectrum(481);
    std::mt19937 rng(13);
    std::normal_distribution<float> d(0.0f, 0.05f);
    for (auto& v : spectrum) v = {d(rng), d(rng)};
    std::vector<double> unit(s.unit_norm_state().begin(), s.unit_norm_state().end());
    std::vector<std::complex<float>> out(96);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(s.complex_features(spectrum, alpha, out).ok());
        for (std::size_t k = 0; k < 96; ++k) {
            // The unit state is a running mean of the magnitude, not the power.
            unit[k] = std::abs(std::complex<double>(spectrum[k])) * (1 - alpha) + unit[k] * alpha;
            const std::complex<double> expect = std::complex<double>(spectrum[k]) / std::sqrt(unit[k]);
            // The tolerance grows with the size of the expected value once that is above 1.
            EXPECT_NEAR(out[k].real(), expect.real(), 1e-4 * std::max(1.0, std::abs(expect)));
            EXPECT_NEAR(out[k].imag(), expect.imag(), 1e-4 * std::max(1.0, std::abs(expect)));
        }
    }
    // The spectrum has only 481 bins, so asking for 482 outputs must be rejected.
    std::vector<std::complex<float>> too_many(482);
    EXPECT_FALSE(s.complex_features(spectrum, alpha, too_many).ok());
}

}  // namespace
}  // namespace tavelin
