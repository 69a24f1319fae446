// The studio stage with generated mask networks.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>

#include "mf2.hpp"
#include "networks.hpp"

namespace tavelin {
namespace {

// On a failed load this records a non-fatal failure and returns nullptr, so the caller's
// ASSERT_TRUE(se) stops the test.
std::unique_ptr<SeEnhancer> load_with(const test::TempDir& dir, const std::vector<std::string>& options = {}) {
    test::make_network(dir.path(), "se", options);
    auto se = SeEnhancer::load(dir.path());
    EXPECT_TRUE(se.ok()) << se.error().to_string();
    return se.ok() ? std::move(*se) : nullptr;
}

// Largest |a[i] - scale * b[i]|, in double; it walks a's length, so b must be at least as long.
double worst_error(std::span<const float> a, std::span<const float> b, float scale) {
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(a[i]) - scale * b[i]));
    return worst;
}

// With the default options a 192,000-sample window of noise must come back within 1e-5, so
// splitting and rebuilding the window loses nothing beyond that.
TEST(Studio, IdentityMaskReturnsItsInput) {
    test::TempDir dir;
    auto se = load_with(dir);
    ASSERT_TRUE(se);
    const auto x = test::noise(192000, 0.5f);
    auto y = se->process_window(x);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    ASSERT_EQ(y->size(), x.size());
    EXPECT_LT(worst_error(*y, x, 1.0f), 1e-5);
}

// Speech is zero-padded to one full 192,000-sample window, or cut to it; a gain of 0.25 must give
// a quarter of every sample.
TEST(Studio, MaskGainScalesTheSpectrum) {
    test::TempDir dir;
    auto se = load_with(dir, {"--gain", "0.25"});
    ASSERT_TRUE(se);
    const auto x = test::speech_samples("Studio voice isolation keeps the words.");
    std::vector<float> window(192000, 0.0f);
    std::copy_n(x.begin(), std::min(x.size(), window.size()), window.begin());
    auto y = se->process_window(window);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_LT(worst_error(*y, window, 0.25f), 1e-5);
}

TEST(Studio, FramesBeyondTheMaskKeepTheirSpectra) {
    test::TempDir dir;
    auto se = load_with(dir, {"--frames", "400", "--gain", "0"});
    ASSERT_TRUE(se);
    const auto x = test::noise(192000, 0.5f);
    auto y = se->process_window(x);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    // Samples before frame 400 are covered only by zeroed frames; after frame 399 only by kept ones.
    for (size_t i = 0; i < 400 * 384; ++i) ASSERT_EQ((*y)[i], 0.0f) << i;
    // Frame 399 starts at 399 * 384 = 153,216, and kept_from is 1,920 samples later, 155,136; the
    // zero-gain frames no longer reach from there on.
    const size_t kept_from = 399 * 384 + 1920;
    EXPECT_LT(worst_error(std::span(*y).subspan(kept_from), std::span(x).subspan(kept_from), 1.0f), 1e-5);
}

// A mask 960 bins wide fails with its shape in the text, and a push long enough to fill a window
// fails without appending anything.
TEST(Studio, WrongMaskShapeIsRefusedWithTheShape) {
    test::TempDir dir;
    auto se = load_with(dir, {"--bins", "960"});
    ASSERT_TRUE(se);
    auto y = se->process_window(std::vector<float>(192000, 0.0f));
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().to_string(), "unexpected SE mask shape [1, 496, 960]");
    std::vector<float> out;
    auto pushed = se->push(std::vector<float>(200000, 0.0f), out);
    ASSERT_FALSE(pushed.ok());
    EXPECT_TRUE(out.empty());
}

TEST(Studio, StreamLengthsAndBlockSplitsDoNotChangeTheOutput) {
    test::TempDir dir;
    auto se = load_with(dir, {"--gain", "0.5"});
    ASSERT_TRUE(se);
    const auto x = test::noise(480000, 0.3f);
    std::vector<float> whole;
    se->reset();
    ASSERT_TRUE(se->push(x, whole).ok());
    // 480,000 samples give 456,000 from the push (168,000 plus two hops of 144,000); finish adds
    // the last 24,000.
    EXPECT_EQ(whole.size(), 456000u);
    ASSERT_TRUE(se->finish(whole).ok());
    ASSERT_EQ(whole.size(), x.size());
    EXPECT_LT(worst_error(whole, x, 0.5f), 1e-5);

    // Blocks of 24,000 must give the same bits as one push, checked with memcmp rather than a
    // tolerance.
    std::vector<float> blocks;
    se->reset();
    for (size_t at = 0; at < x.size(); at += 24000) {
        ASSERT_TRUE(se->push(std::span(x).subspan(at, 24000), blocks).ok());
    }
    ASSERT_TRUE(se->finish(blocks).ok());
    ASSERT_EQ(blocks.size(), whole.size());
    EXPECT_EQ(0, std::memcmp(blocks.data(), whole.data(), whole.size() * sizeof(float)));

    // Finish with nothing pushed emits nothing.
    std::vector<float> none;
    se->reset();
    ASSERT_TRUE(se->finish(none).ok());
    EXPECT_TRUE(none.empty());

    // 100 samples are too few for a window, so the push emits none and finish emits all 100.
    std::vector<float> tiny;
    se->reset();
    ASSERT_TRUE(se->push(std::span(x).first(100), tiny).ok());
    EXPECT_TRUE(tiny.empty());
    ASSERT_TRUE(se->finish(tiny).ok());
    EXPECT_EQ(tiny.size(), 100u);
}

TEST(Studio, MissingNetworkIsALoadingError) {
    test::TempDir dir;
    auto se = SeEnhancer::load(dir.path());
    ASSERT_FALSE(se.ok());
    // The error's outer link names the file that was looked for.
    EXPECT_EQ(se.error().outermost(), "loading " + (dir / "mossformer2_se_48k.onnx").string());
}

}  // namespace
}  // namespace tavelin
