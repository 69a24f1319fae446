// The bandwidth stage with generated networks: the generator returns a known tone, so the stage's
// output must be the band merge of exactly the right stretch of input with the right stretch of
// that tone, with the cut-off and first-window flag the stream calls for.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "filters.hpp"
#include "mf2.hpp"
#include "networks.hpp"

namespace tavelin {
namespace {

// Frequency and level of the tone the generated sr-gen network emits, as tone_at rebuilds it.
constexpr double kToneHz = 12000.0;
constexpr double kToneAmp = 0.1;

// Writes both networks into dir with the given flags and loads them. A failed load is recorded as
// a test failure and returns null, so callers ASSERT_TRUE on the result.
std::unique_ptr<SrEnhancer> load_with(const test::TempDir& dir, const std::vector<std::string>& mel = {},
                                      const std::vector<std::string>& gen = {}) {
    test::make_network(dir.path(), "sr-mel", mel);
    test::make_network(dir.path(), "sr-gen", gen);
    auto sr = SrEnhancer::load(dir.path());
    EXPECT_TRUE(sr.ok()) << sr.error().to_string();
    return sr.ok() ? std::move(*sr) : nullptr;
}

// A tone at 48 kHz that starts from sample index phase, so different phases give different
// stretches of the same wave.
std::vector<float> tone(size_t n, double hz, double amp, size_t phase = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * (i + phase) / 48000.0));
    return v;
}

// The tone the generator was built with, for window indices [from, from + n).
std::vector<float> tone_at(size_t from, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(kToneAmp *
                                  std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(from + i) / 48000.0));
    return v;
}

// What the generator gives (it ignores its input), read back through the stage itself.
std::vector<float> generator_output(SrEnhancer& sr) {
    // 192,000 samples make one window (4 s at 48 kHz). The generator ignores its input, so zeros
    // are enough to bring out its plain output.
    auto y = sr.process_window(std::vector<float>(192000, 0.0f));
    EXPECT_TRUE(y.ok());
    return y.ok() ? *y : std::vector<float>(192000, 0.0f);
}

// Stops at the first sample outside the tolerance and names its index; the default tolerance of 0
// demands exact equality.
void expect_same(std::span<const float> got, std::span<const float> expected, double tolerance = 0.0) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], tolerance) << i;
}

TEST(Bandwidth, WindowRunsTheMelThroughBothNetworksBandMajor) {
    test::TempDir dir;
    // With --echo the generator returns what it is given, so the window holds the log-mel features
    // followed by zeros.
    auto sr = load_with(dir, {}, {"--echo"});
    ASSERT_TRUE(sr);
    const auto x = test::noise(192000, 0.2f);
    auto y = sr->process_window(x);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    auto features = SeFeatures::bandwidth();
    const auto mel = features.sr_log_mel(x);
    expect_same(std::span(*y).first(60000), mel);
    for (size_t i = 60000; i < 192000; ++i) ASSERT_EQ((*y)[i], 0.0f);
}

TEST(Bandwidth, GeneratorOutputIsFittedToTheWindow) {
    // 191,000 is shorter than a window and 200,000 is longer. The output is always 192,000
    // samples, with the short one padded with zeros and the long one cut.
    for (const int length : {191000, 200000}) {
        SCOPED_TRACE(length);
        test::TempDir dir;
        auto sr = load_with(dir, {}, {"--length", std::to_string(length)});
        ASSERT_TRUE(sr);
        auto y = sr->process_window(std::vector<float>(192000, 0.0f));
        ASSERT_TRUE(y.ok()) << y.error().to_string();
        ASSERT_EQ(y->size(), 192000u);
        const size_t kept = std::min<size_t>(length, 192000);
        expect_same(std::span(*y).first(kept), tone_at(0, kept), 1e-6);
        for (size_t i = kept; i < 192000; ++i) ASSERT_EQ((*y)[i], 0.0f);
    }
}

TEST(Bandwidth, FeaturesOfTooFewDimensionsAreRefused) {
    test::TempDir dir;
    auto sr = load_with(dir, {"--flat"});
    ASSERT_TRUE(sr);
    auto y = sr->process_window(std::vector<float>(192000, 0.0f));
    ASSERT_FALSE(y.ok());
    // --flat makes the mel network give features of the wrong shape, and the stage refuses them
    // with that shape in the message.
    EXPECT_EQ(y.error().to_string(), "unexpected SR feature shape [80, 750]");
}

// 100 samples are less than one window, so push emits nothing, and finish merges them all as the
// first chunk with the first-window flag set.
TEST(Bandwidth, HundredSamplesAreOneFirstChunk) {
    test::TempDir dir;
    auto sr = load_with(dir);
    ASSERT_TRUE(sr);
    const auto gen = generator_output(*sr);
    const auto x = tone(100, 440.0, 0.5, 7);
    std::vector<float> out;
    sr->reset();
    ASSERT_TRUE(sr->push(x, out).ok());
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(sr->finish(out).ok());
    ASSERT_EQ(out.size(), 100u);
    ASSERT_TRUE(sr->cutoff_hz().has_value());
    EXPECT_EQ(*sr->cutoff_hz(), detect_f_high(x));
    expect_same(out, bandwidth_sub(x, std::span(gen).first(100), true, detect_f_high(x)));
    EXPECT_EQ(out[0], x[0]);
}

TEST(Bandwidth, OneWindowPushedAtOnceThenTheRestAtFinish) {
    test::TempDir dir;
    auto sr = load_with(dir);
    ASSERT_TRUE(sr);
    const auto gen = generator_output(*sr);
    const auto x = tone(192000, 1000.0, 0.5);
    std::vector<float> out;
    sr->reset();
    ASSERT_TRUE(sr->push(x, out).ok());
    // A whole window pushed at once emits 168,000 samples, which is 24,000 short. Those 24,000
    // come at finish, merged with the generator output from 24,000 onward and with the
    // first-window flag off.
    ASSERT_EQ(out.size(), 168000u);
    const double cut = detect_f_high(x);
    EXPECT_EQ(sr->cutoff_hz(), cut);
    expect_same(out, bandwidth_sub(std::span(x).first(168000), std::span(gen).first(168000), true, cut));
    ASSERT_TRUE(sr->finish(out).ok());
    ASSERT_EQ(out.size(), 192000u);
    expect_same(std::span(out).subspan(168000),
                bandwidth_sub(std::span(x).subspan(168000), std::span(gen).subspan(24000, 24000), false, cut));

    // Below the cut-off the input stays, above it the generated tone comes in.
    double low = 0, high = 0;
    // On this stretch, out differs from x + gen by under 0.02 and from x alone by over 0.05, so
    // the generated part really was added.
    for (size_t i = 20000; i < 140000; ++i) {
        low = std::max(low, static_cast<double>(std::abs(out[i] - x[i] - gen[i])));
        high = std::max(high, static_cast<double>(std::abs(out[i] - x[i])));
    }
    EXPECT_LT(low, 0.02);
    EXPECT_GT(high, 0.05);
}

TEST(Bandwidth, ResetStartsAFreshStreamWithItsOwnCutoff) {
    test::TempDir dir;
    auto sr = load_with(dir);
    ASSERT_TRUE(sr);
    const auto gen = generator_output(*sr);
    std::vector<float> out;
    sr->reset();
    const auto muffled = tone(200000, 1000.0, 0.5);
    ASSERT_TRUE(sr->push(muffled, out).ok());
    ASSERT_TRUE(sr->finish(out).ok());
    EXPECT_EQ(*sr->cutoff_hz(), detect_f_high(muffled));

    // reset has to clear the cut-off, and the next stream then measures its own cut-off from its
    // own samples.
    sr->reset();
    EXPECT_FALSE(sr->cutoff_hz().has_value());
    const auto bright = test::noise(200000, 0.3f, 9);
    std::vector<float> second;
    ASSERT_TRUE(sr->push(bright, second).ok());
    ASSERT_TRUE(sr->finish(second).ok());
    const double cut = detect_f_high(bright);
    EXPECT_NE(cut, detect_f_high(muffled));
    EXPECT_EQ(*sr->cutoff_hz(), cut);
    EXPECT_EQ(second[0], bright[0]);
    expect_same(std::span(second).first(168000),
                bandwidth_sub(std::span(bright).first(168000), std::span(gen).first(168000), true, cut));
}

TEST(Bandwidth, CutoffComesFromTheHeadPresentAtTheFirstMerge) {
    test::TempDir dir;
    auto sr = load_with(dir);
    ASSERT_TRUE(sr);
    const auto gen = generator_output(*sr);
    // 4 s of a 1 kHz tone, then noise: the first window alone looks muffled, 15 s look full-band.
    auto x = tone(192000, 1000.0, 0.5);
    const auto tail = test::noise(808000, 0.5f, 3);
    x.insert(x.end(), tail.begin(), tail.end());
    // 720,000 samples are the 15 s head the stage reports; 192,000 are the first window only.
    const double head_cut = detect_f_high(std::span(x).first(720000));
    const double first_window_cut = detect_f_high(std::span(x).first(192000));
    ASSERT_NE(head_cut, first_window_cut);

    // All at once: the head holds the first 15 s when the first chunk is merged.
    std::vector<float> whole;
    sr->reset();
    ASSERT_TRUE(sr->push(x, whole).ok());
    // Pushed in one call, all 1,000,000 samples are present, so the head is already full at the
    // first merge and the cut-off comes from all of it.
    EXPECT_EQ(sr->head_size(), 720000u);
    EXPECT_EQ(sr->cutoff_hz(), head_cut);
    ASSERT_TRUE(sr->finish(whole).ok());
    ASSERT_EQ(whole.size(), x.size());
    // The window at 576,000 emits stream positions 600,000 to 743,999, merged with the same cut-off.
    expect_same(
        std::span(whole).subspan(600000, 144000),
        bandwidth_sub(std::span(x).subspan(600000, 144000), std::span(gen).subspan(24000, 144000), false, head_cut));

    // In blocks of 24,000: only the first window's samples are there at the first merge.
    std::vector<float> blocks;
    sr->reset();
    // In blocks of 24,000, the first merge happens as soon as one window is in, while only 192,000
    // samples exist, so the cut-off is the first window's even though the head later fills to
    // 720,000. The last block is 16,000 samples.
    for (size_t at = 0; at < x.size(); at += 24000) {
        ASSERT_TRUE(sr->push(std::span(x).subspan(at, std::min<size_t>(24000, x.size() - at)), blocks).ok());
    }
    EXPECT_EQ(sr->head_size(), 720000u);
    EXPECT_EQ(sr->cutoff_hz(), first_window_cut);
    ASSERT_TRUE(sr->finish(blocks).ok());
    ASSERT_EQ(blocks.size(), x.size());
    expect_same(std::span(blocks).first(168000),
                bandwidth_sub(std::span(x).first(168000), std::span(gen).first(168000), true, first_window_cut));
}

TEST(Bandwidth, LoadNamesTheFirstMissingNetwork) {
    test::TempDir dir;
    auto sr = SrEnhancer::load(dir.path());
    ASSERT_FALSE(sr.ok());
    // With an empty folder the first network named is the _m file. Once sr-mel has been made, the
    // error moves on to the _g file.
    EXPECT_EQ(sr.error().outermost(), "loading " + (dir / "mossformer2_sr_48k_m.onnx").string());
    test::make_network(dir.path(), "sr-mel");
    sr = SrEnhancer::load(dir.path());
    ASSERT_FALSE(sr.ok());
    EXPECT_EQ(sr.error().outermost(), "loading " + (dir / "mossformer2_sr_48k_g.onnx").string());
}

}  // namespace
}  // namespace tavelin
