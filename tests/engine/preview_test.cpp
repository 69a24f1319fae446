// Engine::run_preview and write_wav16.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "file_gate.hpp"
#include "io_fixtures.hpp"
#include "stage_chain.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
std::vector<int16_t> pcm_of(const std::string& b) {
    std::vector<int16_t> v((b.size() - 44) / 2);
    std::memcpy(v.data(), b.data() + 44, v.size() * 2);
    return v;
}

TEST(WriteWav16, HeaderAndSampleConversion) {
    TempDir dir;
    const float nan = std::nanf("");
    const std::vector<float> x = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, nan, 1e-6f, -0.99999f};
    ASSERT_TRUE(write_wav16(dir / "a.wav", x).ok());
    const std::string b = read_file(dir / "a.wav");
    ASSERT_EQ(b.size(), 44u + 2 * x.size());
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36u + 2 * x.size());
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(u16_at(b, 22), 1u);
    EXPECT_EQ(u32_at(b, 24), 48000u);
    EXPECT_EQ(u32_at(b, 28), 96000u);
    EXPECT_EQ(u16_at(b, 32), 2u);
    EXPECT_EQ(u16_at(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * x.size());
    const std::vector<int16_t> want = {32767, -32767, 16383, -16383, 32767, -32767, 0, 0, 0, -32766};
    EXPECT_EQ(pcm_of(b), want);

    // Rewriting truncates; an empty file is the bare header.
    ASSERT_TRUE(write_wav16(dir / "a.wav", {}).ok());
    const std::string empty = read_file(dir / "a.wav");
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);

    auto bad = write_wav16(dir / "no-dir" / "a.wav", x);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "No such file or directory");
}

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        engine.emplace(std::move(*e));
        // 3 s of a tone whose level rises, so a window's position shows in its samples.
        std::vector<float> x(3 * 48000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.8f * (static_cast<float>(i) / x.size()) * std::sin(2.0f * 3.14159265f * 220.0f * i / 48000.0f);
        input = dir / "in.wav";
        write_wav_f32(input, x);
        samples = x;
    }

    Result<bool> preview(const Recipe& r, const fs::path& wav, double start, double duration, bool cancel = false) {
        std::atomic<bool> flag{cancel};
        return engine->run_preview(input, r, wav, flag, start, duration);
    }

    TempDir models, dir;
    std::optional<Engine> engine;
    fs::path input;
    std::vector<float> samples;
};

TEST_F(PreviewTest, AllOffIsTheDecodedWindowIn16Bits) {
    auto r = preview({}, dir / "p.wav", 1.0, 0.5);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(*r);
    const std::vector<int16_t> got = pcm_of(read_file(dir / "p.wav"));
    ASSERT_EQ(got.size(), 24000u);
    for (size_t i = 0; i < got.size(); ++i) {
        const int want = static_cast<int>(samples[48000 + i] * 32767.0f);
        ASSERT_NEAR(got[i], want, 1) << i;
    }
}

TEST_F(PreviewTest, WindowPastTheEndGivesAnEmptyWav) {
    auto r = preview({}, dir / "p.wav", 10.0, 5.0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(*r);
    const std::string b = read_file(dir / "p.wav");
    EXPECT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST_F(PreviewTest, WindowRunningOverTheEndIsCutThere) {
    ASSERT_TRUE(preview({}, dir / "p.wav", 2.5, 20.0).ok());
    EXPECT_EQ(pcm_of(read_file(dir / "p.wav")).size(), 24000u);
}

TEST_F(PreviewTest, CancelWritesNoFile) {
    Recipe r;
    r.loudness = -16.0;
    auto res = preview(r, dir / "p.wav", 0.0, 3.0, true);
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    EXPECT_FALSE(*res);
    EXPECT_FALSE(fs::exists(dir / "p.wav"));
}

TEST_F(PreviewTest, LoudnessAndHumKeepTheLengthAndTheCeiling) {
    Recipe r;
    r.loudness = -14.0;
    r.dehum = true;
    ASSERT_TRUE(preview(r, dir / "p.wav", 0.0, 3.0).ok());
    const std::vector<int16_t> got = pcm_of(read_file(dir / "p.wav"));
    ASSERT_EQ(got.size(), samples.size());
    int peak = 0;
    for (int16_t v : got) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LE(peak, static_cast<int>(0.8913f * 32767.0f));
    EXPECT_GT(peak, static_cast<int>(0.5f * 32767.0f));  // -14 LUFS is far louder than the input
}

TEST_F(PreviewTest, ShortDehumExcerptPassesUnchanged) {
    Recipe r;
    r.dehum = true;
    ASSERT_TRUE(preview(r, dir / "hum.wav", 1.0, 0.5).ok());
    ASSERT_TRUE(preview({}, dir / "plain.wav", 1.0, 0.5).ok());
    EXPECT_EQ(read_file(dir / "hum.wav"), read_file(dir / "plain.wav"));
}

TEST_F(PreviewTest, UnavailableStageOrBadInputIsAnErrorWithoutAFile) {
    Recipe r;
    r.studio = true;  // the models directory is empty
    EXPECT_FALSE(preview(r, dir / "p.wav", 0.0, 1.0).ok());
    EXPECT_FALSE(fs::exists(dir / "p.wav"));

    std::ofstream(dir / "junk.wav") << std::string(3000, 'j');
    std::atomic<bool> never{false};
    auto bad = engine->run_preview(dir / "junk.wav", {}, dir / "p.wav", never, 0.0, 1.0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("decoder exited with exit status: 1: ", 0), 0u) << bad.error().to_string();
    EXPECT_FALSE(fs::exists(dir / "p.wav"));
}

// Each stage loads when its turn comes, after the one before it has run, and a cancel is taken
// between the stages. An engine folder holding only the denoiser's bundle (no studio, bandwidth or
// codec network) shows both: a cancel that comes while the denoiser takes its turn ends the preview
// after the denoiser, so the missing network is never asked for; without the cancel it is, and its
// error stands. The bundle is served through a gate that sets the flag as the denoiser opens it.
TEST_F(PreviewTest, CancelDuringTheDenoiserSparesTheLaterStagesTheirLoads) {
    const std::string bundle = read_file(shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz");
    ASSERT_FALSE(bundle.empty());
    struct Case {
        const char* name;
        bool studio, bandwidth, upsampler;
        bool cancel;
        const char* missing;  // the network whose absence is the error without a cancel
    };
    const Case cases[] = {
        {"studio", true, false, false, true, ""},
        {"bandwidth", false, true, false, true, ""},
        {"codec", false, false, true, true, ""},
        {"all three", true, true, true, true, ""},
        {"studio, no cancel", true, false, false, false, "mossformer2_se_48k.onnx"},
        {"codec, no cancel", false, false, true, false, "voxcpm2_vae_encoder.onnx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir engine_dir;
        auto e = Engine::create(engine_dir.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        std::atomic<bool> cancel{false};
        Recipe r;
        r.denoise = 100.0f;
        r.studio = c.studio;
        r.bandwidth = c.bandwidth;
        r.upsampler = c.upsampler;
        r.loudness = -16.0;
        const fs::path wav = dir / "p.wav";
        Result<bool> res = false;
        {
            FileGate gate(engine_dir / "DeepFilterNet3_onnx.tar.gz", bundle, [&] {
                if (c.cancel) cancel = true;
            });
            res = e->run_preview(input, r, wav, cancel, 0.5, 2.0);
            EXPECT_TRUE(gate.opened());
        }
        EXPECT_FALSE(fs::exists(wav));
        if (c.cancel) {
            ASSERT_TRUE(res.ok()) << res.error().to_string();
            EXPECT_FALSE(*res);
        } else {
            ASSERT_FALSE(res.ok());
            const std::string path = (engine_dir / c.missing).string();
            EXPECT_EQ(res.error().to_string(), "loading " + path + ": ort: File at `" + path + "` does not exist");
        }
    }
}

// The denoiser is loaded afresh for the excerpt and needed by nothing after its turn: it is gone
// before the next stage opens its network. The studio network is served through a gate that looks
// at the chain at that very moment; its bytes are no model, so the studio's load then fails.
TEST(PreviewStageChain, TheDenoiserIsDroppedBeforeTheNextStageLoads) {
    TempDir engine_dir;
    fs::create_symlink(shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz", engine_dir / "DeepFilterNet3_onnx.tar.gz");
    StageSlots slots(engine_dir.path());
    Recipe r;
    r.denoise = 100.0f;
    r.studio = true;
    StageChain chain(r, slots);
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    const std::atomic<bool> never{false};
    std::atomic<int> held_at_studio_load{-1};
    Result<bool> ran = false;
    {
        FileGate gate(engine_dir / "mossformer2_se_48k.onnx", "not a model",
                      [&] { held_at_studio_load = chain.holds_denoiser() ? 1 : 0; });
        ran = chain.run_whole(x, never);
        EXPECT_TRUE(gate.opened());
    }
    EXPECT_EQ(held_at_studio_load.load(), 0);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().to_string().rfind("loading " + (engine_dir / "mossformer2_se_48k.onnx").string(), 0), 0u)
        << ran.error().to_string();
}

}  // namespace
}  // namespace tavelin
