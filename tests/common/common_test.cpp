/*
 * Tests for the shared core: the Error chain and Result with its early-return macro, the one_line
 * and UTF-8 text helpers, the real FFT in both directions, and the multi-sender channel's close
 * behaviour. Each test feeds a public call small fixed inputs and checks exact strings, or values
 * within a tolerance scaled to the transform size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "tavelin/channel.hpp"
#include "tavelin/error.hpp"
#include "tavelin/fft.hpp"
#include "tavelin/text.hpp"

namespace tavelin {
namespace {

// Each context() call wraps the error from outside, so the context added last is outermost, and
// to_string joins the chain from outermost to innermost with ": ".
TEST(Error, ChainIsOutermostFirst) {
    Error e = Error("No such file or directory").context("reopening temp buffer").context("job");
    EXPECT_EQ(e.outermost(), "job");
    EXPECT_EQ(e.to_string(), "job: reopening temp buffer: No such file or directory");
}

// Returning an Error or an int both convert into Result<int>; odd input is the failure case.
Result<int> half(int x) {
    if (x % 2) return Error("odd");
    return x / 2;
}

// An error leaves this function in two ways: a failure of the first half() gets "quarter" added by
// hand, while TAVELIN_TRY passes a failure of the second half() on with no context added.
Result<void> quarter(int x, int& out) {
    auto h = half(x);
    if (!h) return std::move(h).error().context("quarter");
    // The second result is only checked; out is computed from *h, not from it.
    TAVELIN_TRY(half(*h));
    out = *h / 2;
    return ok();
}

// Traces: 8 gives h = 4, half(4) succeeds, out = 4 / 2 = 2; 3 fails in the first half() and gains
// "quarter"; 6 gives h = 3, and half(3) fails inside TAVELIN_TRY, so the plain "odd" comes back.
TEST(Error, ResultCarriesValueOrError) {
    int out = 0;
    EXPECT_TRUE(quarter(8, out).ok());
    EXPECT_EQ(out, 2);
    auto r = quarter(3, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "quarter: odd");
    auto r2 = quarter(6, out);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().to_string(), "odd");
}

// The cases show that one_line joins lines (either "\n" or "\r\n") with "; ", trims each one,
// drops empty lines, and removes repeated lines along with the "Last message repeated" note. It
// cuts " --" only where it ends a line, so a "--" inside a line stays.
TEST(Text, OneLineJoinsTrimsAndDropsRepeats) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", ""},
        // A remux ffmpeg refuses: its message ends where the cause it would name is empty.
        {"encoder exited with exit status 1: [mp4 @ 0x55a98b06f380] Could not find tag for codec vp8 in stream #0, "
         "codec not currently supported in container\nCould not write header for output file #0 (incorrect codec "
         "parameters ?): Invalid argument\nError initializing output stream 0:1 -- \n",
         "encoder exited with exit status 1: [mp4 @ 0x55a98b06f380] Could not find tag for codec vp8 in stream #0, "
         "codec not currently supported in container; Could not write header for output file #0 (incorrect codec "
         "parameters ?): Invalid argument; Error initializing output stream 0:1"},
        // A damaged file: the decoder repeats a few lines in turn.
        {"decoder exited with exit status 1: [mp3float @ 0x1] Header missing\r\nError while decoding stream #0:0\n"
         "[mp3float @ 0x1] Header missing\nError while decoding stream #0:0\n    Last message repeated 3 times\n"
         "[mp3float @ 0x1] big_values too big",
         "decoder exited with exit status 1: [mp3float @ 0x1] Header missing; Error while decoding stream #0:0; "
         "[mp3float @ 0x1] big_values too big"},
        {"\n\n  a  \n\t\nb --\n", "a; b"},
        {"keeps -- inside", "keeps -- inside"},
    };
    // Streaming the input into the failure message names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
}

// Each invalid sequence becomes the replacement character. A truncated multibyte sequence counts
// as one replacement, while the surrogate and overlong forms get one replacement per byte.
// is_valid_utf8 must be true exactly where the output equals the input.
TEST(Text, LossyUtf8ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain", "plain", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        {"\xE2\x82", "\xEF\xBF\xBD", false},                              // truncated 3-byte sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
        {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    }
}

// A cosine at bin k = n / 8 should put n / 2 into bins[k].real() and leave the next bin empty. The
// sizes include 8 and 960, which is not a power of two. The inverse is unscaled, so the round trip
// divides by n. For n = 1024: k = 128, bins[128] ≈ 512, tolerance ≈ 0.01.
TEST(RealFft, ForwardFindsSineAndInverseRoundTrips) {
    for (size_t n : {size_t{8}, size_t{960}, size_t{1024}, size_t{65536}}) {
        RealFft fft(n);
        std::vector<float> x(n);
        const size_t k = n / 8;
        for (size_t i = 0; i < n; ++i) x[i] = std::cos(2 * std::numbers::pi * k * i / n);
        std::vector<std::complex<float>> bins(fft.bins());
        fft.forward(x.data(), bins.data());
        EXPECT_NEAR(bins[k].real(), n / 2.0, n * 1e-5) << n;
        EXPECT_NEAR(std::abs(bins[k + 1]), 0.0, n * 1e-5) << n;
        std::vector<float> back(n);
        fft.inverse(bins.data(), back.data());
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / n, x[i], 1e-4) << n << " " << i;
    }
}

// For n = 16, bin 0 is DC and bin 8 is the Nyquist bin. The imaginary parts placed there must be
// ignored, so only the real DC value 16 survives, and the unscaled inverse gives 16 at every
// sample.
TEST(RealFft, InverseIgnoresImaginaryPartsOfEdgeBins) {
    RealFft fft(16);
    std::vector<std::complex<float>> bins(fft.bins());
    bins[0] = {16.0f, 5.0f};
    bins[8] = {0.0f, -3.0f};
    std::vector<float> out(16);
    fft.inverse(bins.data(), out.data());
    for (float v : out) EXPECT_NEAR(v, 16.0f, 1e-4);
}

// Two senders share one channel; closing either one ends it for both, but only after the receiver
// has drained what was already queued.
TEST(Channel, OneSenderClosingEndsTheChannelForAllAfterWhatIsQueued) {
    auto [tx, rx] = make_channel<int>();
    // A copy of the sender is a second handle on the same channel.
    const ChannelSender<int> other = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(other.send(2));
    std::optional<int> last;
    // The receiver is moved into the thread; mutable is needed because recv changes it.
    std::thread receiver([&, rx = std::move(rx)]() mutable {
        while (auto v = rx.recv()) last = *v;  // returns only when the channel has ended
    });
    // Without this close the receiver's loop would never end, and join would hang.
    tx.close();
    receiver.join();
    EXPECT_EQ(last, 2) << "what was queued before the close is still received";
    EXPECT_FALSE(other.send(3)) << "a closed channel refuses every sender";
    EXPECT_FALSE(tx.send(4));
}

}  // namespace
}  // namespace tavelin
