// The spectral steps against direct computations on small inputs.
#include "df_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tavelin {
namespace {

using C = std::complex<float>;

// Fills n complex values with independent normal real and imaginary parts. A fixed seed makes each
// test's data repeat from run to run.
std::vector<C> random_spectrum(std::size_t n, unsigned seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<C> x(n);
    for (auto& v : x) v = {d(rng), d(rng)};
    return x;
}

// Gives uniform values in [-1, 1), used as raw filter coefficients. The same seed always gives the
// same vector.
std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// Checks the real and imaginary parts separately against one absolute tolerance. The where text is
// attached so a failure names the channel and bin.
void expect_near(C a, C b, float tol, const std::string& where) {
    EXPECT_NEAR(a.real(), b.real(), tol) << where;
    EXPECT_NEAR(a.imag(), b.imag(), tol) << where;
}

TEST(BandGains, ScaleEveryBinOfABandByItsGain) {
    // The widths add up to the 10 bins of each channel, and each band covers a contiguous run of
    // bins. band_of below lists the band of each bin; for example, bins 3 to 5 belong to band 2.
    const std::vector<std::size_t> widths = {1, 2, 3, 4};  // 10 bins
    const std::size_t bins = 10, channels = 2;
    const auto original = random_spectrum(channels * bins, 1);
    // Row c applies to channel c when two rows are passed. With one row, only the first four gains
    // serve both channels. The zero and negative gains check zeroing and sign as well as scaling.
    const std::vector<float> two_rows = {0.5f, 2.0f, 0.0f, 1.5f, /* row 1 */ 1.0f, 0.25f, 3.0f, -1.0f};
    const std::vector<std::size_t> band_of = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};

    auto per_channel = original;
    apply_band_gains(per_channel, channels, two_rows, 2, widths);
    auto shared = original;
    // Passing the first four gains with a row count of 1 makes both channels share one mask.
    apply_band_gains(shared, channels, std::span(two_rows).first(4), 1, widths);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t k = 0; k < bins; ++k) {
            const C x = original[c * bins + k];
            // Exact equality is expected because the reference is the same single complex-by-float
            // product. For example, channel 1, bin 4 lies in band 2, so its gain is two_rows[1 * 4
            // + 2] = 3.0.
            EXPECT_EQ(per_channel[c * bins + k], x * two_rows[c * 4 + band_of[k]]) << c << "/" << k;
            EXPECT_EQ(shared[c * bins + k], x * two_rows[band_of[k]]) << c << "/" << k;
        }
    }
}

TEST(BandGains, LeaveBandsBeyondTheMaskUnchanged) {
    const std::vector<std::size_t> widths = {2, 2, 6};
    const auto original = random_spectrum(10, 2);
    auto spectrum = original;
    // The widths cover 10 bins, but only the first two of the three bands get a gain.
    const std::vector<float> mask = {0.0f, 0.5f};  // two of three bands
    apply_band_gains(spectrum, 1, mask, 1, widths);
    // Band 0 has gain 0, so its bins become exactly zero. Bins 2 and 3 are scaled by 0.5, and the
    // six bins of the band without a gain keep their values.
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(spectrum[k], C{});
    for (std::size_t k = 2; k < 4; ++k) EXPECT_EQ(spectrum[k], original[k] * 0.5f);
    for (std::size_t k = 4; k < 10; ++k) EXPECT_EQ(spectrum[k], original[k]);
}

// The deep filter over a history longer than its order uses only the oldest df_order spectra.
TEST(DeepFilter, FiltersTheLowBinsWithTheOldestHistorySpectra) {
    const std::size_t channels = 2, bins = 9, nb_df = 4, order = 3;
    std::deque<Spectrum> history;
    for (unsigned i = 0; i < 5; ++i) history.push_back(random_spectrum(channels * bins, 10 + i));
    // The coefficients are interleaved real and imaginary pairs laid out as [channel][low
    // bin][tap], which gives 2 * 2 * 4 * 3 = 48 floats.
    const auto coefs = random_floats(2 * channels * nb_df * order, 20);
    const auto masked = random_spectrum(channels * bins, 30);
    auto spectrum = masked;
    ASSERT_TRUE(df(history, coefs, nb_df, order, bins, spectrum).ok());

    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < bins; ++f) {
            // The sum is kept in double so that the reference is more precise than the float
            // result under test.
            std::complex<double> expect;
            if (f >= nb_df) {
                expect = masked[c * bins + f];
            } else {
                for (std::size_t i = 0; i < order; ++i) {
                    // This is the index of the real part of the tap. For example, c = 1, f = 2, i
                    // = 1 gives 2 * ((1 * 4 + 2) * 3 + 1) = 38, with the imaginary part at 39.
                    const std::size_t w = 2 * ((c * nb_df + f) * order + i);
                    expect +=
                        std::complex<double>(history[i][c * bins + f]) * std::complex<double>(coefs[w], coefs[w + 1]);
                }
            }
            expect_near(spectrum[c * bins + f], C(expect), 1e-5f, std::to_string(c) + "/" + std::to_string(f));
        }
    }
}

TEST(DeepFilter, AShortHistoryUsesAsManyTapsAsItHas) {
    const std::size_t bins = 5, nb_df = 2, order = 3;
    std::deque<Spectrum> history = {random_spectrum(bins, 1)};
    const auto coefs = random_floats(2 * nb_df * order, 2);
    // Filling the spectrum with 9+9i makes it visible which bins df writes and which it leaves
    // alone.
    std::vector<C> spectrum(bins, C{9.0f, 9.0f});
    ASSERT_TRUE(df(history, coefs, nb_df, order, bins, spectrum).ok());
    for (std::size_t f = 0; f < nb_df; ++f) {
        // With one spectrum in history, only tap 0 of each bin has a spectrum to multiply. Index 2
        // * f * order picks tap 0 of bin f.
        const C w(coefs[2 * f * order], coefs[2 * f * order + 1]);
        expect_near(spectrum[f], history[0][f] * w, 1e-6f, std::to_string(f));
    }
    // Bin 2 is at or above nb_df, so it must keep the 9+9i it started with.
    EXPECT_EQ(spectrum[2], C(9.0f, 9.0f));
}

TEST(DeepFilter, RejectsCoefficientsOfTheWrongShape) {
    const std::size_t bins = 5, nb_df = 2, order = 3;
    std::deque<Spectrum> history(3, Spectrum(bins));
    std::vector<C> spectrum(bins);
    // This is two floats more than the 2 * nb_df * order = 12 that the shape needs.
    const std::vector<float> coefs(2 * nb_df * order + 2);
    const auto r = df(history, coefs, nb_df, order, bins, spectrum);
    ASSERT_FALSE(r.ok());
    // The outermost error text must contain "[1, 2, 3]", which is 1, nb_df and order in that
    // sequence.
    EXPECT_NE(r.error().outermost().find("[1, 2, 3]"), std::string::npos) << r.error().outermost();
    std::vector<C> wrong_spec(bins + 1);
    // The coefficient count is now right, but the spectrum is one bin longer than bins, and that
    // must fail too.
    EXPECT_FALSE(df(history, std::span(coefs).first(2 * nb_df * order), nb_df, order, bins, wrong_spec).ok());
}

TEST(PostFilter, FiltersWholeGroupsOfFourAndLeavesTheLastOfFourHundredEightyOneBins) {
    const float beta = 0.02f;
    // With 481 = 4 * 120 + 1, groups of four cover bins 0 to 479, and bin 480 falls outside every
    // group.
    const auto noisy = random_spectrum(481, 3);
    const auto original = random_spectrum(481, 4, 0.5f);
    auto enhanced = original;
    post_filter(noisy, enhanced, beta);
    for (std::size_t k = 0; k < 480; ++k) {
        // The gain is the enhanced magnitude over the noisy magnitude. Adding 1e-12 keeps a zero
        // noisy bin from dividing by zero.
        double g = std::abs(std::complex<double>(original[k])) / (std::abs(std::complex<double>(noisy[k])) + 1e-12);
        // Clamping to [1e-12, 1] means a bin louder than its noisy bin counts as gain 1.
        g = std::clamp(g, 1e-12, 1.0);
        const double g_sin = g * std::sin(std::numbers::pi * g * 0.5);
        // At g = 1, g_sin = 1, so pf = (1 + beta) / (1 + beta) = 1 and the bin is unchanged. The
        // second PostFilter test relies on this.
        const double pf = (1 + beta) * g / (1 + beta * (g / g_sin) * (g / g_sin));
        // Multiplying the bin by pf / g replaces its gain g with pf while keeping its phase.
        expect_near(enhanced[k], C(std::complex<double>(original[k]) * (pf / g)), 1e-5f, std::to_string(k));
    }
    EXPECT_EQ(enhanced[480], original[480]);
    // Some bins really were changed.
    std::size_t changed = 0;
    for (std::size_t k = 0; k < 480; ++k) changed += enhanced[k] != original[k];
    // Requiring more than 300 of the 480 grouped bins to change catches a post filter that leaves
    // everything as it was.
    EXPECT_GT(changed, 300u);
}

TEST(PostFilter, ChangesNothingWithBetaZeroOrWhereTheEnhancedBinIsLouder) {
    const auto noisy = random_spectrum(16, 5);
    const auto original = random_spectrum(16, 6);
    auto enhanced = original;
    // With beta 0, pf = g / 1 = g, so pf / g = 1. Exact equality is therefore expected.
    post_filter(noisy, enhanced, 0.0f);
    EXPECT_EQ(enhanced, original);

    auto louder = noisy;
    // Every bin is 1.5 times the noisy one, so g clamps to 1 and pf / g = 1 even with beta 0.5.
    // The tolerance only absorbs float rounding.
    for (auto& v : louder) v *= 1.5f;
    const auto before = louder;
    post_filter(noisy, louder, 0.5f);
    for (std::size_t k = 0; k < 16; ++k) expect_near(louder[k], before[k], 1e-6f, std::to_string(k));
}

TEST(MixNoisy, AZeroMaskLeavesLambdaTimesTheNoisySpectrum) {
    const std::vector<std::size_t> widths = {3, 5};
    const auto noisy = random_spectrum(8, 7);
    auto enhanced = noisy;
    const std::vector<float> zero_mask(2, 0.0f);
    apply_band_gains(enhanced, 1, zero_mask, 1, widths);
    // A limit of 12 dB becomes the amplitude factor 10^(-12/20), which is about 0.2512.
    const float lambda = std::pow(10.0f, -12.0f / 20.0f);
    EXPECT_NEAR(lambda, 0.2512f, 1e-4);
    // The zero mask has already zeroed every bin, so all that remains after the mix is lambda
    // times noisy.
    mix_noisy(enhanced, noisy, lambda);
    for (std::size_t k = 0; k < 8; ++k) expect_near(enhanced[k], noisy[k] * lambda, 1e-6f, std::to_string(k));
}

TEST(MixNoisy, IsAComplexCrossFade) {
    const auto noisy = random_spectrum(6, 8);
    const auto original = random_spectrum(6, 9);
    auto enhanced = original;
    // The mix weights are 0.7 for the enhanced spectrum and 0.3 for the noisy one. Whole complex
    // values are blended, not magnitudes.
    mix_noisy(enhanced, noisy, 0.3f);
    for (std::size_t k = 0; k < 6; ++k) {
        expect_near(enhanced[k], original[k] * 0.7f + noisy[k] * 0.3f, 1e-6f, std::to_string(k));
    }
}

TEST(ComplexView, ReadsPairsAsRowMajorComplexValues) {
    std::vector<float> data = {1, 2, 3, 4, 5, 6, 7, 8};
    auto view = as_arrayview_complex(std::span<float>(data), 2, 2);
    ASSERT_TRUE(view.ok());
    // Element 3 (row 1, column 1) reads floats 6 and 7 of data, which hold 7 and 8.
    EXPECT_EQ((*view)[3], C(7, 8));
    (*view)[1] = C(-1, -2);
    // Element 1 maps onto floats 2 and 3, so a write through the view must reach data itself.
    EXPECT_EQ(data[2], -1);
    // A 2-by-3 view needs 12 floats but only 8 are given, so creating it must fail.
    EXPECT_FALSE(as_arrayview_complex(std::span<const float>(data), 2, 3).ok());
}

}  // namespace
}  // namespace tavelin
