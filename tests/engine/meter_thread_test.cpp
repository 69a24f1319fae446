#include <gtest/gtest.h>

#include <random>

#include "meter_thread.hpp"

namespace tavelin {
namespace {

std::vector<float> program(size_t n) {
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = d(rng) * (((i / 30000) % 4 == 0) ? 0.05f : 1.0f);
    x[n / 3] = 1.7f;  // a peak the true-peak reading must find
    return x;
}

LoudnessMeter new_meter() {
    auto m = LoudnessMeter::create();
    EXPECT_TRUE(m.ok());
    return std::move(*m);
}

TEST(MeterThread, ReadsExactlyWhatTheMeterReadsDirectly) {
    const std::vector<float> x = program(48000 * 40);
    LoudnessMeter direct = new_meter();
    ASSERT_TRUE(direct.add(x).ok());
    const auto expected = direct.finish();
    ASSERT_TRUE(expected.ok());

    // Block shapes the engine hands over: empty, the hum pre-buffer's size, whole and odd blocks.
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{
             {24000}, {503999, 0, 24000, 1, 0, 23999}, {7, 480000, 96000, 13}}) {
        MeterThread meter(new_meter());
        size_t at = 0;
        for (size_t k = 0; at < x.size(); ++k) {
            const size_t n = std::min(sizes[k % sizes.size()], x.size() - at);
            ASSERT_TRUE(meter.add(std::span(x).subspan(at, n)).ok());
            at += n;
        }
        const auto got = meter.finish();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->integrated_lufs, expected->integrated_lufs) << sizes[0];
        EXPECT_EQ(got->true_peak_dbtp, expected->true_peak_dbtp) << sizes[0];
    }
}

TEST(MeterThread, NothingMeasuredAndDroppedMidStream) {
    {
        MeterThread meter(new_meter());
        const auto r = meter.finish();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->integrated_lufs, -std::numeric_limits<double>::infinity());
    }
    // A cancelled run drops the meter with blocks still queued: the worker stops and is joined.
    const std::vector<float> x = program(48000 * 20);
    for (int i = 0; i < 20; ++i) {
        MeterThread meter(new_meter());
        for (size_t at = 0; at < x.size(); at += 24000) ASSERT_TRUE(meter.add(std::span(x).subspan(at, 24000)).ok());
    }
}

}  // namespace
}  // namespace tavelin
