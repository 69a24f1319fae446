#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "meter_thread.hpp"

namespace tavelin {
namespace {

std::vector<float> program(size_t n) {
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = d(rng) * (((i / 30000) % 4 == 0) ? 0.05f : 1.0f);
    return x;
}

MeterThread new_meter() {
    auto m = MeterThread::start();
    EXPECT_TRUE(m.ok());
    return std::move(*m);
}

LoudnessReading direct_reading(const std::vector<float>& x) {
    auto direct = LoudnessMeter::create();
    EXPECT_TRUE(direct.ok());
    EXPECT_TRUE(direct->add(x).ok());
    auto r = direct->finish();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LoudnessReading{};
}

TEST(MeterThread, ReadsExactlyWhatTheMeterReadsDirectly) {
    // Block shapes the engine hands over: empty, the hum pre-buffer's size, whole and odd blocks.
    for (const std::vector<size_t>& sizes :
         std::vector<std::vector<size_t>>{{24000}, {503999, 0, 24000, 1, 0, 23999}, {7, 480000, 96000, 13, 5, 3}}) {
        std::vector<float> x = program(48000 * 40);
        std::vector<size_t> ends;
        for (size_t at = 0, k = 0; at < x.size(); ++k) {
            at = std::min(at + sizes[k % sizes.size()], x.size());
            ends.push_back(at);
        }
        // The loudest inter-sample peak straddles a block boundary, where a true-peak lane must
        // continue the oversampling filter from the samples before its block.
        const size_t b = ends[std::min<size_t>(12, ends.size() - 2)];
        x[b - 1] = 0.9f;
        x[b] = 0.9f;
        const LoudnessReading expected = direct_reading(x);
        EXPECT_GT(expected.true_peak_dbtp, 20.0 * std::log10(0.9) + 0.1);  // above the sample peak

        MeterThread meter = new_meter();
        size_t at = 0;
        for (size_t end : ends) {
            ASSERT_TRUE(meter.add(std::span(x).subspan(at, end - at)).ok());
            at = end;
        }
        const auto got = meter.finish();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->integrated_lufs, expected.integrated_lufs) << sizes[0];
        EXPECT_EQ(got->true_peak_dbtp, expected.true_peak_dbtp) << sizes[0];
    }
}

// The job's gain reads the loudness alone: measured without the true peak, the loudness is the
// very same number, on workers and on the caller's thread alike.
TEST(MeterThread, LoudnessWithoutTruePeakIsTheSameNumber) {
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{{24000}, {503999, 0, 24000, 1, 23999}}) {
        const std::vector<float> x = program(48000 * 30);
        const LoudnessReading expected = direct_reading(x);
        auto meter = MeterThread::start(MeterThread::TruePeak::Skipped);
        ASSERT_TRUE(meter.ok());
        for (size_t at = 0, k = 0; at < x.size(); ++k) {
            const size_t n = std::min(sizes[k % sizes.size()], x.size() - at);
            ASSERT_TRUE(meter->add(std::span(x).subspan(at, n)).ok());
            at += n;
        }
        const auto got = meter->finish();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->integrated_lufs, expected.integrated_lufs) << sizes[0];
        EXPECT_TRUE(std::isnan(got->true_peak_dbtp));
    }
}

TEST(MeterThread, FewerSamplesThanTheFilterHistory) {
    for (size_t n : {1, 5, 100, 300}) {
        std::vector<float> x(n, 0.0f);
        x[n / 2] = 0.7f;
        if (n > 1) x[n / 2 - 1] = 0.7f;
        const LoudnessReading expected = direct_reading(x);
        MeterThread meter = new_meter();
        for (size_t i = 0; i < n; i += 2)
            ASSERT_TRUE(meter.add(std::span(x).subspan(i, std::min<size_t>(2, n - i))).ok());
        const auto got = meter.finish();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->integrated_lufs, expected.integrated_lufs) << n;
        EXPECT_EQ(got->true_peak_dbtp, expected.true_peak_dbtp) << n;
    }
}

TEST(MeterThread, NothingMeasuredAndDroppedMidStream) {
    {
        MeterThread meter = new_meter();
        const auto r = meter.finish();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->integrated_lufs, -std::numeric_limits<double>::infinity());
    }
    // A cancelled run drops the meter with blocks still queued: the worker stops and is joined.
    const std::vector<float> x = program(48000 * 20);
    for (int i = 0; i < 20; ++i) {
        MeterThread meter = new_meter();
        for (size_t at = 0; at < x.size(); at += 24000) ASSERT_TRUE(meter.add(std::span(x).subspan(at, 24000)).ok());
    }
}

}  // namespace
}  // namespace tavelin
