// The windowing scheme shared by the network stages, seen through a window function that marks
// each output sample with the number of the window that produced it.
#include <gtest/gtest.h>

#include <cstring>

#include "networks.hpp"
#include "windowing.hpp"

namespace tavelin {
namespace {

// Window k returns its input plus 1000 * (k + 1), so the source window of every sample shows.
struct Marking {
    // The count is checked before it is raised, so fail_at = 1 fails the second window; the k-th
    // window that succeeds adds 1000 * k.
    int calls = 0;
    int fail_at = -1;
    std::vector<uint64_t> starts;
    Windowing::ProcessFn fn() {
        return [this](std::span<const float> w) -> Result<std::vector<float>> {
            if (calls == fail_at) return Error("window failed");
            std::vector<float> y(w.begin(), w.end());
            const float mark = 1000.0f * static_cast<float>(++calls);
            for (float& v : y) v += mark;
            return y;
        };
    }
};

// The window whose emitted part holds stream position p.
uint64_t window_of(uint64_t p) { return p < 168000 ? 0 : (p - 24000) / 144000; }

// Values stay in [0, 1) and repeat every 997 samples, so adding a multiple of 1000 never hides the
// input, and the window and the check add the same floats.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 997) / 997.0f;
    return v;
}

// Samples emitted by push, then by finish, and the number of windows run for an input of `total`
// samples.
struct LengthCase {
    size_t total;
    size_t from_push;
    size_t from_finish;
    int windows;
};

// With windows 192,000 long and a hop of 144,000, 312,000 samples give 168,000 from the push and
// 144,000 from one last window in finish; 480,000 give three windows in the push (456,000) and a
// fourth in finish.
TEST(Windowing, EmitsExactlyTheInputLength) {
    const LengthCase cases[] = {
        {0, 0, 0, 0},
        {100, 0, 100, 1},
        {192000, 168000, 24000, 2},
        {312000, 168000, 144000, 2},
        {480000, 456000, 24000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        Windowing win;
        Marking m;
        std::vector<float> out;
        const auto x = ramp(c.total);
        ASSERT_TRUE(win.push(x, m.fn(), Windowing::append_to(out)).ok());
        EXPECT_EQ(out.size(), c.from_push);
        ASSERT_TRUE(win.finish(m.fn(), Windowing::append_to(out)).ok());
        EXPECT_EQ(out.size(), c.total);
        EXPECT_EQ(m.calls, c.windows);
        for (size_t p = 0; p < out.size(); ++p) {
            // Every sample must be its input plus the mark of the window that emitted it, e.g. p =
            // 168,000 falls in window (168,000 - 24,000) / 144,000 = 1, mark 2000.
            ASSERT_EQ(out[p], x[p] + 1000.0f * static_cast<float>(window_of(p) + 1)) << p;
        }
    }
}

// On zeros the output is the bare mark, so each boundary shows a jump with no blending: 167,999
// against 168,000, 311,999 against 312,000, 455,999 against 456,000.
TEST(Windowing, HardCutsAtTheEndOfEachEmittedPart) {
    Windowing win;
    Marking m;
    std::vector<float> out;
    const std::vector<float> zeros(480000, 0.0f);
    ASSERT_TRUE(win.push(zeros, m.fn(), Windowing::append_to(out)).ok());
    ASSERT_TRUE(win.finish(m.fn(), Windowing::append_to(out)).ok());
    EXPECT_EQ(out[167999], 1000.0f);
    EXPECT_EQ(out[168000], 2000.0f);
    EXPECT_EQ(out[311999], 2000.0f);
    EXPECT_EQ(out[312000], 3000.0f);
    EXPECT_EQ(out[455999], 3000.0f);
    EXPECT_EQ(out[456000], 4000.0f);
}

TEST(Windowing, UnevenPushesGiveTheSameOutputAsOne) {
    const auto x = test::noise(480000, 0.5f);
    Windowing whole;
    Marking m1;
    std::vector<float> a;
    ASSERT_TRUE(whole.push(x, m1.fn(), Windowing::append_to(a)).ok());
    ASSERT_TRUE(whole.finish(m1.fn(), Windowing::append_to(a)).ok());

    // Blocks of one sample, of a length no multiple of the hop, and one short of a window must all
    // match the single push bit for bit.
    for (const size_t block : {size_t{24000}, size_t{1}, size_t{100003}, size_t{191999}}) {
        SCOPED_TRACE(block);
        Windowing parts;
        Marking m2;
        std::vector<float> b;
        for (size_t at = 0; at < x.size(); at += block) {
            const size_t n = std::min(block, x.size() - at);
            ASSERT_TRUE(parts.push(std::span(x).subspan(at, n), m2.fn(), Windowing::append_to(b)).ok());
        }
        ASSERT_TRUE(parts.finish(m2.fn(), Windowing::append_to(b)).ok());
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
}

// The first window emits 168,000 samples and the second fails; next_start stays at that second
// window's start, 144,000, while total counts all 400,000 pushed.
TEST(Windowing, AFailedWindowStopsThePushAndKeepsItsPlace) {
    Windowing win;
    Marking m;
    m.fail_at = 1;
    std::vector<float> out;
    const auto r = win.push(std::vector<float>(400000, 0.0f), m.fn(), Windowing::append_to(out));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "window failed");
    EXPECT_EQ(out.size(), 168000u);
    EXPECT_EQ(win.next_start(), 144000u);
    EXPECT_EQ(win.total(), 400000u);
    // clear drops both the count and the samples still pending.
    win.clear();
    EXPECT_EQ(win.total(), 0u);
    EXPECT_EQ(win.pending(), 0u);
}

}  // namespace
}  // namespace tavelin
