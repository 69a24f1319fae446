// The codec stage: its decimator, and generated networks whose decoder returns the decimated
// audio followed by a known signal, so every output sample shows where it came from.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <complex>
#include <numbers>

#include "networks.hpp"
#include "vae.hpp"

namespace tavelin {
namespace {

// Tests the Upsampler's codec stage: its lowpass tap design, the decimate-by-three routine, the
// result of one window, and the streaming push/finish interface. Each codec test builds generated
// encoder and decoder networks in a temporary directory through load_with, which records a failed
// expectation and returns nullptr if loading fails. With the default networks, the decoder returns
// the decimated input for its first 6400 samples and test::known_signal at the same index for the
// rest. That way each output sample can be traced back to its window and index. The streaming
// tests call reset before each run of pushes and finish after it, and expect as many output
// samples as input samples.
std::unique_ptr<Upsampler> load_with(const test::TempDir& dir, const std::vector<std::string>& enc = {},
                                     const std::vector<std::string>& dec = {}) {
    test::make_network(dir.path(), "vae-enc", enc);
    test::make_network(dir.path(), "vae-dec", dec);
    auto up = Upsampler::load(dir.path());
    EXPECT_TRUE(up.ok()) << up.error().to_string();
    return up.ok() ? std::move(*up) : nullptr;
}

// Stream position p of an output comes from window `window_of(p)` at index p - 144,000 * window.
uint64_t window_of(uint64_t p) { return p < 168000 ? 0 : (p - 24000) / 144000; }

// The test reads taps[120 - n] for every n, so it also needs exactly 121 taps, with index 60 as
// the centre of symmetry.
TEST(CodecTaps, SymmetricUnitSumPeakInTheMiddle) {
    const auto taps = Upsampler::design_taps();
    double sum = 0.0;
    for (size_t n = 0; n < taps.size(); ++n) {
        EXPECT_EQ(taps[n], taps[120 - n]) << n;
        sum += taps[n];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_EQ(std::max_element(taps.begin(), taps.end()) - taps.begin(), 60);
    // Windowed sinc at 7.6 kHz: the centre tap is 0.95 / 3 before normalisation, ends near zero.
    EXPECT_NEAR(taps[60], 0.31666666666666665, 5e-3);
    // Symmetry already ties tap 0 to tap 120, so checking one end covers both.
    EXPECT_LT(std::abs(taps[0]), 1e-6);
}

// The gain lambda takes the magnitude of the filter's frequency response at 48 kHz sampling,
// summing taps[n] times e^(-2πi·hz·n/48000).
TEST(CodecTaps, PassesSpeechBandAndStopsAboveEightKilohertz) {
    const auto taps = Upsampler::design_taps();
    auto gain = [&](double hz) {
        std::complex<double> h = 0;
        for (size_t n = 0; n < taps.size(); ++n)
            h += static_cast<double>(taps[n]) * std::polar(1.0, -2 * std::numbers::pi * hz * n / 48000.0);
        return std::abs(h);
    };
    EXPECT_NEAR(gain(1000), 1.0, 1e-3);
    // Decimating 48 kHz by three leaves an 8 kHz Nyquist limit, so 9 kHz must fall below 1% before
    // samples are dropped.
    EXPECT_LT(gain(9000), 0.01);
}

TEST(CodecDecimate, WindowEdgesAreSilentBeyondTheWindow) {
    const auto taps = Upsampler::design_taps();
    std::vector<float> impulse(192000, 0.0f);
    impulse[0] = 1.0f;
    auto y = Upsampler::decimate(impulse, taps);
    ASSERT_EQ(y.size(), 64000u);
    // Output i weighs input 3i - 60 + k by taps[k]. The impulse at input 0 therefore reaches
    // outputs 0 to 20 through taps 60, 57, ..., 0, and output 21 would need tap -3, so it stays
    // zero.
    for (size_t i = 0; i <= 20; ++i) EXPECT_EQ(y[i], taps[60 - 3 * i]) << i;
    EXPECT_EQ(y[21], 0.0f);

    std::fill(impulse.begin(), impulse.end(), 0.0f);
    impulse[191999] = 1.0f;
    y = Upsampler::decimate(impulse, taps);
    EXPECT_EQ(y[63999], taps[62]);  // the last output sees x[191937..191999] only

    const std::vector<float> ones(192000, 1.0f);
    y = Upsampler::decimate(ones, taps);
    float head = 0.0f;
    for (size_t k = 60; k <= 120; ++k) head += taps[k];
    // At output 0, taps 0 to 59 fall before the window and see nothing, so a constant input yields
    // only the sum of taps 60 to 120.
    EXPECT_EQ(y[0], head);
    EXPECT_NEAR(y[32000], 1.0f, 1e-6);
}

TEST(Codec, WindowResultIsTheDecoderOutput) {
    test::TempDir dir;
    auto up = load_with(dir);
    ASSERT_TRUE(up);
    const auto x = test::noise(192000, 0.5f);
    auto y = up->process_window(x);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    ASSERT_EQ(y->size(), 192000u);
    const auto decimated = Upsampler::decimate(x, Upsampler::design_taps());
    for (size_t i = 0; i < 6400; ++i) ASSERT_EQ((*y)[i], decimated[i]) << i;
    for (size_t i = 6400; i < 192000; ++i) ASSERT_EQ((*y)[i], test::known_signal(i)) << i;
}

// --length sets the decoder's output length. One sample short leaves the last window sample zero,
// and the 8,000 extra samples of 200,000 are cut off.
TEST(Codec, ShortAndLongDecoderOutputsAreFittedToTheWindow) {
    for (const int length : {191999, 200000}) {
        SCOPED_TRACE(length);
        test::TempDir dir;
        auto up = load_with(dir, {}, {"--length", std::to_string(length)});
        ASSERT_TRUE(up);
        auto y = up->process_window(std::vector<float>(192000, 0.0f));
        ASSERT_TRUE(y.ok()) << y.error().to_string();
        ASSERT_EQ(y->size(), 192000u);
        EXPECT_EQ((*y)[191998], test::known_signal(191998));
        EXPECT_EQ((*y)[191999], length < 192000 ? 0.0f : test::known_signal(191999));
    }
}

// --frames makes the generated encoder emit 99 latent frames, which the Upsampler refuses and
// reports by shape.
TEST(Codec, WrongLatentShapeIsRefusedWithTheShape) {
    test::TempDir dir;
    auto up = load_with(dir, {"--frames", "99"});
    ASSERT_TRUE(up);
    auto y = up->process_window(std::vector<float>(192000, 0.0f));
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().to_string(), "unexpected VAE latent shape [1, 64, 99]");
}

TEST(Codec, StreamIsTheKnownSignalWindowByWindowWithHardCuts) {
    test::TempDir dir;
    auto up = load_with(dir);
    ASSERT_TRUE(up);
    const auto x = test::noise(480000, 0.5f);
    std::vector<float> whole;
    up->reset();
    ASSERT_TRUE(up->push(x, whole).ok());
    ASSERT_TRUE(up->finish(whole).ok());
    ASSERT_EQ(whole.size(), x.size());

    const auto first = Upsampler::decimate(std::span(x).first(192000), Upsampler::design_taps());
    for (uint64_t p = 0; p < whole.size(); ++p) {
        // Windows start every 144,000 samples, and each one after the first contributes only its
        // indices 24,000 to 167,999. For example, p = 200000 belongs to window (200000 - 24000) /
        // 144000 = 1 at index 56000, and positions 456,000 to 479,999 come from window 3.
        const uint64_t index = p - 144000 * window_of(p);
        // Only window 0 reaches indices below 6400, so the decimation of the first 192,000 inputs
        // is the only decimated reference needed.
        const float expected = index < 6400 ? first[index] : test::known_signal(index);
        ASSERT_EQ(whole[p], expected) << "position " << p;
    }
    // The cuts: the end of one window's part meets the start of the next one's.
    EXPECT_EQ(whole[167999], test::known_signal(167999));
    EXPECT_EQ(whole[168000], test::known_signal(24000));
    EXPECT_EQ(whole[312000], test::known_signal(24000));

    std::vector<float> blocks;
    up->reset();
    // The cycled sizes range from 1 sample to more than a window, so window boundaries fall inside
    // pushes and at their edges. The result must still match the single push byte for byte.
    const size_t sizes[] = {1, 24000, 7, 191999, 100003};
    for (size_t at = 0, i = 0; at < x.size(); ++i) {
        const size_t n = std::min(sizes[i % 5], x.size() - at);
        ASSERT_TRUE(up->push(std::span(x).subspan(at, n), blocks).ok());
        at += n;
    }
    ASSERT_TRUE(up->finish(blocks).ok());
    ASSERT_EQ(blocks.size(), whole.size());
    EXPECT_EQ(0, std::memcmp(blocks.data(), whole.data(), whole.size() * sizeof(float)));
}

TEST(Codec, StreamLengths) {
    test::TempDir dir;
    auto up = load_with(dir);
    ASSERT_TRUE(up);
    struct Case {
        size_t total, from_push;
    };
    // push emits a window only once all of it has arrived. With 192,000 samples, window 0's
    // 168,000 come out. At 312,000 the input is still short of the 336,000 that complete window 1,
    // so finish supplies the rest.
    for (const Case c : {Case{0, 0}, Case{100, 0}, Case{192000, 168000}, Case{312000, 168000}}) {
        SCOPED_TRACE(c.total);
        up->reset();
        std::vector<float> out;
        ASSERT_TRUE(up->push(std::vector<float>(c.total, 0.25f), out).ok());
        EXPECT_EQ(out.size(), c.from_push);
        ASSERT_TRUE(up->finish(out).ok());
        EXPECT_EQ(out.size(), c.total);
    }
}

// An empty directory fails on the encoder file first; once a generated encoder exists, the error
// moves on to the decoder file.
TEST(Codec, LoadNamesTheFirstMissingNetwork) {
    test::TempDir dir;
    auto up = Upsampler::load(dir.path());
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().outermost(), "loading " + (dir / "voxcpm2_vae_encoder.onnx").string());
    test::make_network(dir.path(), "vae-enc");
    up = Upsampler::load(dir.path());
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().outermost(), "loading " + (dir / "voxcpm2_vae_decoder.onnx").string());
}

}  // namespace
}  // namespace tavelin
