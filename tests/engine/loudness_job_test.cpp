// Loudness normalisation and hum removal through Engine::run, checked with ffmpeg's own meter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "fixtures.hpp"
#include "loudness.hpp"
#include "tavelin/engine.hpp"
#include "tone_level.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

// Builds the speech fixture once per process as a function-local static and hands out a const
// reference. Tests that scale it must copy it first, as they do.
const std::vector<float>& speech() {
    static const std::vector<float> s = [] {
        // Appends the vector to itself until it holds at least 12 s at 48 kHz. The length is
        // therefore the synthesised speech doubled a whole number of times, not exactly 12 s. For
        // example, 5 s becomes 10 s, then 20 s.
        std::vector<float> v = speech_samples(
            "Every recording deserves a fair level. This one was made too quietly, in a room with a "
            "humming lamp, and the repair should bring it to the level the listener expects without "
            "letting a single peak reach full scale.");
        while (v.size() < 12 * 48000) v.insert(v.end(), v.begin(), v.end());
        return v;
    }();
    return s;
}

// Measures the whole vector in one add on a fresh meter. Failures are recorded as non-fatal
// expectations, so the calling test keeps running.
double integrated_lufs(const std::vector<float>& x) {
    auto m = LoudnessMeter::create();
    EXPECT_TRUE(m.ok());
    EXPECT_TRUE(m->add(x).ok());
    auto r = m->finish();
    EXPECT_TRUE(r.ok());
    return r->integrated_lufs;
}

// Integrated loudness as ffmpeg's ebur128 filter reports it in its summary.
double ffmpeg_lufs(const fs::path& file) {
    // ebur128 prints running lines and then a summary on stderr. rfind lands on the final summary,
    // and the "I:" after it holds the value. stod skips the spaces and stops at the unit. A
    // missing summary gives NaN, so EXPECT_NEAR fails instead of stod throwing.
    const CommandResult m = run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-nostats", "-nostdin", "-i", file.string(),
                                    "-filter_complex", "ebur128=peak=true", "-f", "null", "-"});
    const size_t summary = m.err.rfind("Integrated loudness:");
    EXPECT_NE(summary, std::string::npos) << m.err;
    const size_t at = m.err.find("I:", summary);
    EXPECT_NE(at, std::string::npos) << m.err;
    return at == std::string::npos ? NAN : std::stod(m.err.substr(at + 2));
}

// Largest absolute sample value, or 0 for an empty vector.
float sample_peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

// Each test gets its own empty models folder and working folder. The engine is held in an optional
// so it can be emplaced only after create succeeds.
class EngineJob : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        engine.emplace(std::move(*e));
    }

    // Runs one job with its temp buffer in the test folder, a progress callback that ignores its
    // calls, and a cancel flag that stays false. The result must be ok and true, meaning not
    // cancelled. An ASSERT here returns only from this helper.
    void run(const fs::path& in, const fs::path& out, const Recipe& recipe) {
        Job job;
        job.recipe = recipe;
        job.input = in;
        job.output = out;
        job.temp_dir = dir.path();
        const std::atomic<bool> cancel{false};
        auto r = engine->run(
            job, [](double, Phase) {}, cancel);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_TRUE(*r);
    }

    TempDir models, dir;
    std::optional<Engine> engine;
};

TEST_F(EngineJob, SpeechReachesTheTargetWithPeaksUnderMinusOneDbfs) {
    // Quiet speech (about 20 dB down) needs a large gain, so the limiter has peaks to catch.
    std::vector<float> quiet = speech();
    // Scaling by 0.1 lowers the level by 20 dB.
    for (float& v : quiet) v *= 0.1f;
    const fs::path in = dir / "quiet.wav";
    write_wav_f32(in, quiet);
    // Guards that the input really is below -30 LUFS, so reaching -23 needs more than 7 dB of gain
    // and reaching -16 more than 14 dB. That is enough to drive peaks into the limiter.
    ASSERT_LT(integrated_lufs(quiet), -30.0);

    struct Case {
        double target, tolerance;
        const char* output;
    } cases[] = {{-23.0, 0.3, "broadcast.wav"}, {-16.0, 1.0, "podcast.flac"}};
    for (const Case& c : cases) {
        Recipe r;
        r.loudness = c.target;
        run(in, dir / c.output, r);
        // The output is measured by ffmpeg's own ebur128 meter, independently of the engine's
        // meter.
        EXPECT_NEAR(ffmpeg_lufs(dir / c.output), c.target, c.tolerance) << c.output;
        const std::vector<float> y = decode_mono48k(dir / c.output);
        // The repair must keep the length sample for sample.
        EXPECT_EQ(y.size(), quiet.size()) << c.output;
        // -1 dBFS, give or take the rounding to the 16-bit output.
        EXPECT_LE(sample_peak(y), 0.8912509f + 1.0f / 32768.0f) << c.output;
    }
}

TEST_F(EngineJob, BelowTheFloorGetsUnitGain) {
    // Digital silence measures minus infinity; speech at -65 LUFS is finite but under -60.
    std::vector<float> faint = speech();
    // Scales the speech from its measured loudness L to -65 LUFS. For example, L = -20 gives
    // 10^(-45/20) ≈ 0.0056.
    const float scale = static_cast<float>(std::pow(10.0, (-65.0 - integrated_lufs(faint)) / 20.0));
    for (float& v : faint) v *= scale;
    ASSERT_LT(integrated_lufs(faint), -60.0);
    // A finite reading keeps this case distinct from silence, which reads minus infinity.
    ASSERT_TRUE(std::isfinite(integrated_lufs(faint)));
    const std::vector<float> silence(3 * 48000, 0.0f);

    for (const auto& [name, x] : {std::pair{"silence", silence}, std::pair{"faint", faint}}) {
        const fs::path in = dir / (std::string(name) + ".wav");
        const fs::path out = dir / (std::string(name) + "-out.wav");
        write_wav_f32(in, x);
        Recipe r;
        r.loudness = -16.0;
        run(in, out, r);
        const std::vector<float> y = decode_mono48k(out);
        ASSERT_EQ(y.size(), x.size()) << name;
        // Only the 16-bit output quantisation separates them.
        float worst = 0.0f;
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
        // One 16-bit step is the whole allowance, so any gain other than 1 that moves the signal
        // by more than a step fails here.
        EXPECT_LE(worst, 1.0f / 32767.0f) << name;
        // For the faint input, a peak above 1e-4 shows it was not muted. For silence, the bound of
        // -1 always holds.
        EXPECT_GT(sample_peak(y), name == std::string("faint") ? 1e-4f : -1.0f) << name;
    }
}

TEST_F(EngineJob, HumUnderSpeechIsCutByThirtyDb) {
    for (double f0 : {50.0, 60.0}) {
        std::vector<float> x = speech();
        // Adds hum at f0 with amplitude 0.03 to the speech. The loop below checks the first three
        // multiples of f0.
        const std::vector<float> h = hum(x.size(), f0, 0.03f);
        for (size_t i = 0; i < x.size(); ++i) x[i] += h[i];
        const fs::path in = dir / "hum.wav";
        const fs::path out = dir / "dehummed.flac";
        write_wav_f32(in, x);
        Recipe r;
        r.dehum = true;
        run(in, out, r);
        const std::vector<float> y = decode_mono48k(out);
        ASSERT_EQ(y.size(), x.size());
        // From 2 s (notches settled) across the end of the 10 s detection buffer.
        const size_t start = 2 * 48000, len = 8 * 48000;
        for (int k = 1; k <= 3; ++k) {
            // The cut is the input level minus the output level, in dB, at k·f0 over the same
            // window. It must reach 30 dB at each multiple.
            const double cut = tone_level_db(x, k * f0, start, len) - tone_level_db(y, k * f0, start, len);
            EXPECT_GE(cut, 30.0) << k * f0 << " Hz";
        }
    }
}

}  // namespace
}  // namespace tavelin
