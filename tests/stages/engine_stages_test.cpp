// The studio, bandwidth and codec switches through real jobs and previews (real ffmpeg), with
// generated networks: a half-gain studio mask, a generator returning a 12 kHz tone, and a codec
// whose decoder returns the decimated audio followed by a known signal.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "file_gate.hpp"
#include "mf2.hpp"
#include "networks.hpp"
#include "tavelin/engine.hpp"
#include "vae.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

constexpr float kLsb = 1.0f / 32768.0f;

class EngineStages : public ::testing::Test {
protected:
    void SetUp() override {
        make_network(models.path(), "se", {"--gain", "0.5"});
        make_network(models.path(), "sr-mel,sr-gen,vae-enc,vae-dec");
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        engine.emplace(std::move(*e));
        // 5 s of a gliding tone: longer than one window, not a whole number of hops.
        input_samples.resize(5 * 48000);
        for (size_t i = 0; i < input_samples.size(); ++i) {
            const double t = i / 48000.0;
            input_samples[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (300.0 + 40.0 * t) * t));
        }
        input = dir / "in.wav";
        write_wav_f32(input, input_samples);
    }

    std::vector<float> run_job(const Recipe& r, const std::string& name) {
        Job j;
        j.recipe = r;
        j.input = input;
        j.output = dir / name;
        std::atomic<bool> never{false};
        auto done = engine->run(j, nullptr, never);
        EXPECT_TRUE(done.ok()) << done.error().to_string();
        if (!done.ok()) return {};
        EXPECT_TRUE(*done);
        return decode_mono48k(j.output);
    }

    std::vector<float> run_preview(const Recipe& r, const std::string& name, double start, double seconds) {
        std::atomic<bool> never{false};
        auto done = engine->run_preview(input, r, dir / name, never, start, seconds);
        EXPECT_TRUE(done.ok()) << done.error().to_string();
        if (!done.ok()) return {};
        return decode_mono48k(dir / name);
    }

    TempDir models, dir;
    std::optional<Engine> engine;
    fs::path input;
    std::vector<float> input_samples;
};

void expect_close(std::span<const float> got, std::span<const float> want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "sample " << i;
}

std::vector<float> scaled(std::span<const float> x, float g) {
    std::vector<float> v(x.begin(), x.end());
    for (float& s : v) s *= g;
    return v;
}

TEST_F(EngineStages, StudioJobAndPreviewApplyTheMask) {
    Recipe studio;
    studio.studio = true;
    const auto out = run_job(studio, "studio.wav");
    expect_close(out, scaled(input_samples, 0.5f), 2 * kLsb);

    const auto plain = run_preview({}, "plain.wav", 1.0, 3.0);
    const auto enhanced = run_preview(studio, "studio-preview.wav", 1.0, 3.0);
    ASSERT_EQ(plain.size(), 144000u);
    expect_close(enhanced, scaled(plain, 0.5f), 2 * kLsb);
}

TEST_F(EngineStages, BandwidthJobIsTheStageFedInBlocks) {
    Recipe bw;
    bw.bandwidth = true;
    const auto out = run_job(bw, "bw.flac");

    // The same stage, fed as the engine feeds it, gives the same samples up to 16-bit rounding.
    auto sr = SrEnhancer::load(models.path());
    ASSERT_TRUE(sr.ok()) << sr.error().to_string();
    (*sr)->reset();
    std::vector<float> want;
    for (size_t at = 0; at < input_samples.size(); at += 24000) {
        const size_t n = std::min<size_t>(24000, input_samples.size() - at);
        ASSERT_TRUE((*sr)->push(std::span(input_samples).subspan(at, n), want).ok());
    }
    ASSERT_TRUE((*sr)->finish(want).ok());
    expect_close(out, want, 2 * kLsb);
    EXPECT_EQ(*(*sr)->cutoff_hz(), 2000.0);  // a low tone: the generated treble comes in from 2 kHz

    // The generated 12 kHz tone is there, the input's own tone too.
    double treble = 0;
    for (size_t i = 48000; i < 96000; ++i)
        treble = std::max(treble, std::abs(static_cast<double>(out[i] - input_samples[i])));
    EXPECT_GT(treble, 0.08);
    EXPECT_LT(treble, 0.13);

    const auto preview = run_preview(bw, "bw-preview.wav", 0.0, 2.0);
    ASSERT_EQ(preview.size(), 96000u);
    EXPECT_NEAR(preview[0], input_samples[0], kLsb);  // the first window fades in from the input
}

TEST_F(EngineStages, CodecJobIsTheDecoderOutputWindowByWindow) {
    Recipe codec;
    codec.upsampler = true;
    const auto out = run_job(codec, "codec.wav");
    ASSERT_EQ(out.size(), input_samples.size());
    const auto first = Upsampler::decimate(std::span(input_samples).first(192000), Upsampler::design_taps());
    for (uint64_t p = 0; p < out.size(); ++p) {
        const uint64_t window = p < 168000 ? 0 : (p - 24000) / 144000;
        const uint64_t index = p - 144000 * window;
        const float want = index < 6400 ? first[index] : known_signal(index);
        ASSERT_NEAR(out[p], want, kLsb) << "position " << p;
    }

    const auto preview = run_preview(codec, "codec-preview.wav", 2.0, 1.0);
    ASSERT_EQ(preview.size(), 48000u);
    for (size_t i = 6400; i < preview.size(); ++i) ASSERT_NEAR(preview[i], known_signal(i), kLsb) << i;
}

TEST_F(EngineStages, AllThreeInOneJobEndInTheCodec) {
    Recipe all;
    all.studio = all.bandwidth = all.upsampler = true;
    const auto out = run_job(all, "all.wav");
    ASSERT_EQ(out.size(), input_samples.size());
    for (uint64_t p = 200000; p < out.size(); ++p) {
        const uint64_t index = p - 144000 * ((p - 24000) / 144000);
        ASSERT_NEAR(out[p], known_signal(index), kLsb) << p;
    }
}

TEST_F(EngineStages, MissingNetworkFailsTheJobAndTheNextJobRetries) {
    fs::remove(models / "mossformer2_se_48k.onnx");
    Recipe studio;
    studio.studio = true;
    Job j;
    j.recipe = studio;
    j.input = input;
    j.output = dir / "out.wav";
    std::atomic<bool> never{false};
    auto failed = engine->run(j, nullptr, never);
    ASSERT_FALSE(failed.ok());
    const std::string path = (models / "mossformer2_se_48k.onnx").string();
    EXPECT_EQ(failed.error().to_string(), "loading " + path + ": ort: File at `" + path + "` does not exist");

    make_network(models.path(), "se", {"--gain", "0.5"});
    const auto out = run_job(studio, "retry.wav");
    expect_close(out, scaled(input_samples, 0.5f), 2 * kLsb);
}

// A preview loads each stage when its turn comes and takes a cancel between the stages, not after
// the last. The first network of a stage is served through a gate that sets the flag as the stage
// loads it, so the flag is set during that stage's turn and at no other time. During the studio's
// turn the preview stops after the studio; during the codec's, the last stage's, it is completed
// and its file is the one an uncancelled preview writes.
TEST_F(EngineStages, PreviewCancelIsTakenBetweenTheStagesNotAfterTheLast) {
    Recipe all;
    all.studio = all.bandwidth = all.upsampler = true;
    all.loudness = -20.0;
    struct Case {
        const char* gated;  // the network file whose load sets the flag
        bool completed;
    };
    for (const Case c : {Case{SeEnhancer::kModelFile, false}, Case{Upsampler::kEncoderFile, true}}) {
        SCOPED_TRACE(c.gated);
        // A fresh engine, so every stage loads during this preview.
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        const fs::path network = models / c.gated;
        const std::string bytes = read_file(network);
        ASSERT_FALSE(bytes.empty());
        fs::remove(network);
        std::atomic<bool> cancel{false};
        const fs::path wav = dir / "cancelled.wav";
        Result<bool> res = false;
        {
            FileGate gate(network, bytes, [&] { cancel = true; });
            res = e->run_preview(input, all, wav, cancel, 0.5, 3.0);
            EXPECT_TRUE(gate.opened());
        }
        fs::remove(network);
        std::ofstream(network, std::ios::binary) << bytes;
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        EXPECT_EQ(*res, c.completed);
        if (!c.completed) {
            EXPECT_FALSE(fs::exists(wav));
            continue;
        }
        std::atomic<bool> never{false};
        auto plain = e->run_preview(input, all, dir / "plain.wav", never, 0.5, 3.0);
        ASSERT_TRUE(plain.ok() && *plain);
        const std::string got = read_file(wav);
        EXPECT_EQ(got.size(), 44u + 2u * 144000u);
        EXPECT_TRUE(got == read_file(dir / "plain.wav"));
    }
}

}  // namespace
}  // namespace tavelin
