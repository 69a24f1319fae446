// Spectral helpers against the numbers they are defined by.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp.hpp"
#include "networks.hpp"

namespace tavelin {
namespace {

// Checks the spectral helpers against values computed independently in the tests. These are the
// Hamming and periodic Hann windows, the float reader for the two filterbank tables, the Kaldi and
// Slaney triangle formulas behind those tables, the deltas with repeated edge frames, the
// SeFeatures studio and bandwidth features, and the SeStft analysis–synthesis pair. The feature
// tests feed 192,000 samples and check the layouts. Studio features are 496 frames of 180 values,
// bandwidth log-mel is 80 bands of 750 frames stored band by band, and the STFT holds 961 bins of
// 496 frames stored bin by bin.
TEST(Hamming, EndsAtPointZeroEightAndIsSymmetric) {
    const auto w = hamming(1920);
    ASSERT_EQ(w.size(), 1920u);
    // A symmetric Hamming window is 0.54 - 0.46 cos(2πn/(N - 1)), so both ends are 0.54 - 0.46 =
    // 0.08.
    EXPECT_NEAR(w.front(), 0.08f, 1e-6);
    EXPECT_NEAR(w.back(), 0.08f, 1e-6);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], w[1919 - i], 1e-6) << i;
    // With an even length there is no centre sample; index 960 lies half a sample past the centre
    // and is still within 1e-5 of 1.
    EXPECT_NEAR(w[960], 1.0f, 1e-5);
}

TEST(PeriodicHann, StartsAtZeroAndPeaksInTheMiddle) {
    const auto w = periodic_hann(1024);
    // A periodic Hann of length N is the symmetric one of length N + 1 without its last point. It
    // starts at exactly 0, reaches 1 at N/2 = 512 and 0.5 at N/4, and w[1] mirrors w[N - 1].
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_NEAR(w[512], 1.0f, 1e-7);
    EXPECT_NEAR(w[256], 0.5f, 1e-6);
    EXPECT_NEAR(w[1], w[1023], 1e-6);
}

TEST(MelMatrix, ReadsLittleEndianFloatsAndIgnoresAPartialTail) {
    // Eight bytes make two floats; the three trailing bytes cannot form a float and are dropped.
    const uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};
    const auto v = mel_matrix(bytes);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], -2.0f);
    // Four bytes per float: 246,000 bytes give 61,500 = 60 bands × 1025 bins, and 164,160 give
    // 41,040 = 80 bands × 513 bins.
    EXPECT_EQ(mel_matrix(studio_mel_bytes()).size(), 61500u);
    EXPECT_EQ(mel_matrix(bandwidth_mel_bytes()).size(), 41040u);
    EXPECT_EQ(studio_mel_bytes().size(), 246000u);
    EXPECT_EQ(bandwidth_mel_bytes().size(), 164160u);
}

// The Kaldi filterbank: triangles on the 1127 ln(1 + f/700) scale, 60 bands from 20 Hz to 24 kHz.
TEST(MelMatrix, StudioTableFollowsTheKaldiRule) {
    const auto m = mel_matrix(studio_mel_bytes());
    auto mel = [](double f) { return 1127.0 * std::log1p(f / 700.0); };
    // Sixty triangles need 62 equally spaced edges, hence 61 steps. Band b rises from edge b,
    // peaks at edge b + 1 and falls to edge b + 2.
    const double step = (mel(24000) - mel(20)) / 61.0;
    for (int b = 0; b < 60; ++b) {
        int nonzero = 0;
        for (int i = 0; i < 1025; ++i) {
            double expected = 0.0;
            // Bins are 23.4375 Hz apart, so bin 1024 sits at 24 kHz, where the top triangle ends,
            // and is expected to be zero.
            if (i < 1024) {
                const double x = mel(23.4375 * i), l = mel(20) + b * step, c = l + step, r = c + step;
                if (x > l && x < r) expected = x <= c ? (x - l) / step : (r - x) / step;
            }
            const float got = m[static_cast<size_t>(b) * 1025 + i];
            ASSERT_NEAR(got, expected, 1e-5) << "band " << b << " bin " << i;
            nonzero += got != 0.0f;
        }
        // Equal mel widths cover few bins low down and many high up: 4 nonzero bins in band 0
        // against 115 in band 59.
        if (b == 0) {
            EXPECT_EQ(nonzero, 4);
        }
        if (b == 59) {
            EXPECT_EQ(nonzero, 115);
        }
    }
}

// Slaney's mel scale with area normalisation: 80 bands from 0 to 8 kHz.
TEST(MelMatrix, BandwidthTableFollowsTheSlaneyRule) {
    const auto m = mel_matrix(bandwidth_mel_bytes());
    const double k = std::log(6.4) / 27.0;
    auto to_mel = [&](double f) { return f < 1000 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) / k; };
    auto to_hz = [&](double mm) { return mm < 15 ? mm * (200.0 / 3.0) : 1000.0 * std::exp(k * (mm - 15.0)); };
    std::vector<double> h(82);
    // 80 bands need 82 edges, equally spaced in mel from 0 to 8 kHz and converted back to Hz.
    for (int i = 0; i < 82; ++i) h[i] = to_hz(to_mel(0) + (to_mel(8000) - to_mel(0)) * i / 81.0);
    for (int b = 0; b < 80; ++b) {
        for (int bin = 0; bin < 513; ++bin) {
            const double f = 46.875 * bin;
            const double rise = (f - h[b]) / (h[b + 1] - h[b]), fall = (h[b + 2] - f) / (h[b + 2] - h[b + 1]);
            // The smaller of the rising and falling slopes, clipped at zero, is scaled by 2 /
            // (right edge - left edge) so that every band has the same area.
            const double expected = std::max(0.0, std::min(rise, fall)) * 2.0 / (h[b + 2] - h[b]);
            const float got = m[static_cast<size_t>(b) * 513 + bin];
            ASSERT_NEAR(got, expected, 1e-6 * std::abs(expected) + 1e-12) << "band " << b << " bin " << bin;
            // At 46.875 Hz per bin, bins 171 and up lie past 8 kHz and must be exactly zero.
            if (f > 8000.0) {
                ASSERT_EQ(got, 0.0f);
            }
        }
    }
}

TEST(ComputeDeltas, OfALinearRampIsTheSlopeInsideAndLessAtTheEdges) {
    const std::vector<float> c = {1.0f, 2.0f, -3.0f};
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 10; ++t) frames.push_back({t * c[0], t * c[1], t * c[2]});
    const auto d = compute_deltas(frames, 3);
    ASSERT_EQ(d.size(), 10u);
    for (int t = 2; t < 8; ++t)
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[t][i], c[i], 1e-5) << t;
    // Repeated edge frames: 0.1 * 1 + 0.2 * 2 = 0.5 at the start, 0.8 one frame in.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(d[0][i], 0.5f * c[i], 1e-5);
        // One frame in, the clamped neighbours differ by 2 - 0 and 3 - 0, giving 0.1 × 2 + 0.2 × 3
        // = 0.8 of the slope; the last frames mirror this.
        EXPECT_NEAR(d[1][i], 0.8f * c[i], 1e-5);
        EXPECT_NEAR(d[9][i], 0.5f * c[i], 1e-4);
        EXPECT_NEAR(d[8][i], 0.8f * c[i], 1e-4);
    }
}

TEST(ComputeDeltas, SingleFrameEmptyInputAndOtherLengths) {
    const auto single = compute_deltas({{1000.0f, -7.5f}}, 2);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_NEAR(single[0][0], 0.0f, 1e-3);
    EXPECT_NEAR(single[0][1], 0.0f, 1e-5);
    EXPECT_TRUE(compute_deltas({}, 60).empty());
    // The second argument is the output width: one input coefficient asked for as 3 gives frames
    // of 3, with the added columns zero.
    const auto wider = compute_deltas({{1.0f}, {2.0f}, {3.0f}}, 3);
    EXPECT_EQ(wider[1].size(), 3u);
    EXPECT_EQ(wider[1][1], 0.0f);
    EXPECT_EQ(wider[1][2], 0.0f);
}

TEST(SeFeatures, SilenceGivesTheLogOfMachineEpsilonEverywhere) {
    auto f = SeFeatures::studio();
    const auto v = f.fbanks(std::vector<float>(192000, 0.0f));
    ASSERT_EQ(v.size(), 496u * 180u);
    for (size_t t = 0; t < 496; ++t) {
        // -15.942385 is ln of float machine epsilon (about 1.19e-7), the floor for an all-zero
        // band. The 120 delta columns stay zero because silence never changes.
        for (size_t m = 0; m < 60; ++m) ASSERT_NEAR(v[t * 180 + m], -15.942385f, 1e-5);
        for (size_t m = 60; m < 180; ++m) ASSERT_NEAR(v[t * 180 + m], 0.0f, 1e-5);
    }
}

TEST(SeFeatures, ToneLightsTheBandHoldingItsFrequency) {
    // 3 kHz at 16-bit scale: the loudest band is the one whose triangle peaks nearest 3 kHz.
    std::vector<float> x(192000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 10000.0f * std::sin(2.0 * std::numbers::pi * 3000.0 * i / 48000.0);
    auto f = SeFeatures::studio();
    const auto v = f.fbanks(x);
    auto mel = [](double hz) { return 1127.0 * std::log1p(hz / 700.0); };
    const double step = (mel(24000) - mel(20)) / 61.0;
    // Band b peaks at edge b + 1, so the band peaking nearest 3 kHz is the rounded number of steps
    // from 20 Hz, less one.
    const int expected = static_cast<int>(std::lround((mel(3000) - mel(20)) / step)) - 1;
    for (size_t t : {0u, 200u, 495u}) {
        const float* row = v.data() + t * 180;
        EXPECT_EQ(std::max_element(row, row + 60) - row, expected) << t;
        EXPECT_NEAR(row[60 + expected], 0.0f, 1e-2) << "a steady tone has no deltas";
    }
}

TEST(SeFeatures, BandwidthLogMelIsBandMajorAndFindsTheTone) {
    // A tone at the centre of band 70 of the Slaney scale, where bands span several bins.
    const double k = std::log(6.4) / 27.0;
    const double top = 15.0 + std::log(8.0) / k;
    // Band b peaks at fraction (b + 1)/81 of the mel range, so 71/81 is band 70's peak, converted
    // back to Hz through the log part of the scale.
    const double centre_mel = top * 71 / 81.0;
    const double hz = 1000.0 * std::exp(k * (centre_mel - 15.0));
    std::vector<float> x(192000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0);
    auto f = SeFeatures::bandwidth();
    const auto v = f.sr_log_mel(x);
    ASSERT_EQ(v.size(), 80u * 750u);
    for (size_t n : {0u, 1u, 375u, 749u}) {
        int best = 0;
        for (int j = 1; j < 80; ++j)
            if (v[j * 750 + n] > v[best * 750 + n]) best = j;
        EXPECT_EQ(best, 70) << "frame " << n;
    }
    // Silence: every value is ln of the floor or of the bins' epsilon magnitudes, never below ln(1e-5).
    const auto s = f.sr_log_mel(std::vector<float>(192000, 0.0f));
    for (float value : s) ASSERT_GE(value, std::log(1e-5f));
}

TEST(SeStft, AnalysisThenSynthesisReproducesTheWindow) {
    const auto x = test::noise(192000, 20000.0f);
    SeStft stft;
    const Spec s = stft.analyse(x);
    ASSERT_EQ(s.frames, 496u);
    // 961 = 1920 / 2 + 1 bins for 1920-sample frames, with bin b of frame t stored at b * 496 + t.
    ASSERT_EQ(s.re.size(), 961u * 496u);
    for (size_t t = 0; t < 496; ++t) {
        // Bins 0 and 960 are the DC and Nyquist terms of a real signal, so their imaginary parts
        // are exactly zero.
        EXPECT_EQ(s.im[t], 0.0f);
        EXPECT_EQ(s.im[960 * 496 + t], 0.0f);
    }
    const auto y = stft.synthesise(s, 192000);
    ASSERT_EQ(y.size(), x.size());
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(y[i] - x[i])));
    EXPECT_LT(worst, 0.05);  // relative to a 20,000 amplitude: float rounding only
}

TEST(SeStft, BinZeroOfAConstantFrameIsItsWindowedSum) {
    SeStft stft;
    const Spec s = stft.analyse(std::vector<float>(1920, 1.0f));
    ASSERT_EQ(s.frames, 1u);
    double sum = 0.0;
    for (float w : hamming(1920)) sum += w;
    // For one frame of ones, bin 0 is just the sum of the analysis window, which matches
    // hamming(1920).
    EXPECT_NEAR(s.re[0], sum, 1e-2);
}

}  // namespace
}  // namespace tavelin
