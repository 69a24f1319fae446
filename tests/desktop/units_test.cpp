// Pure rules of the worker: recipe mapping, the time-left estimate and the progress rate limit,
// the preview window, batch output names, and the engine directory choice.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "headless_host.hpp"
#include "engine_files/models.hpp"
#include "recordings.hpp"
#include "worker/tavelin.hpp"

namespace tavelin::test {
namespace {

using desktop::JobRecipe;
using namespace std::chrono_literals;

// Builds a recipe with only denoise, loudness and studio set; other fields keep their defaults.
JobRecipe recipe(std::string denoise, std::string loudness, bool studio = false) {
    JobRecipe r;
    r.denoise = std::move(denoise);
    r.loudness = std::move(loudness);
    r.studio = studio;
    return r;
}

TEST(JobRecipeMapping, AcceptedTexts) {
    struct Case {
        const char* denoise;
        const char* loudness;
        bool studio;
        std::optional<float> want_denoise;
        std::optional<double> want_loudness;
    };
    // Denoise texts map to a strength and loudness texts to a target level; off gives no value for
    // either.
    const std::vector<Case> cases = {
        {"off", "off", false, std::nullopt, std::nullopt},
        {"gentle", "music", false, 12.0f, -14.0},
        {"full", "podcast", false, 100.0f, -16.0},
        {"full", "broadcast", true, std::nullopt, -23.0},  // the studio stage takes the denoiser's place
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.denoise) + "/" + c.loudness);
        JobRecipe r = recipe(c.denoise, c.loudness, c.studio);
        // These flags have no text form and must pass through to_recipe unchanged.
        r.dehum = true;
        r.bandwidth = true;
        r.upsampler = false;
        auto out = r.to_recipe();
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->denoise, c.want_denoise);
        EXPECT_EQ(out->loudness, c.want_loudness);
        EXPECT_TRUE(out->dehum);
        EXPECT_EQ(out->studio, c.studio);
        EXPECT_TRUE(out->bandwidth);
        EXPECT_FALSE(out->upsampler);
    }
}

TEST(JobRecipeMapping, RejectedTexts) {
    // Texts are matched case-sensitively and denoise is checked first, so when both are bad only
    // the denoise message appears.
    const std::vector<std::tuple<const char*, const char*, bool, const char*>> cases = {
        {"Full", "off", false, "bad denoise: Full"},
        {"strong", "loud", false, "bad denoise: strong"},  // only the denoise error
        {"off", "Podcast", false, "bad loudness: Podcast"},
        {"\"x\"", "off", true, "bad denoise: \"x\""},  // checked even when the studio stage replaces it
        {"off", "", false, "bad loudness: "},
    };
    for (const auto& [d, l, studio, want] : cases) {
        auto out = recipe(d, l, studio).to_recipe();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), want);
    }
}

TEST(Progress, TimeLeftEstimate) {
    // Remaining time is elapsed × (1 − frac) / frac, truncated: 10 × 0.5 / 0.5 = 10, 4 × 0.75 /
    // 0.25 = 12, 1 × 0.7 / 0.3 ≈ 2.33 gives 2; a fraction of 0.02 gives 0 even after 1000 s, as do
    // 0, 1, above 1 and NaN, and an overflowing result is clamped to the uint64_t maximum.
    EXPECT_EQ(desktop::eta_seconds(0.5, 10.0), 10u);
    EXPECT_EQ(desktop::eta_seconds(0.25, 4.0), 12u);
    EXPECT_EQ(desktop::eta_seconds(0.02, 1000.0), 0u);
    EXPECT_EQ(desktop::eta_seconds(0.0, 5.0), 0u);
    EXPECT_EQ(desktop::eta_seconds(1.0, 5.0), 0u);
    EXPECT_EQ(desktop::eta_seconds(1.5, 5.0), 0u);  // negative becomes 0
    EXPECT_EQ(desktop::eta_seconds(std::nan(""), 5.0), 0u);
    EXPECT_EQ(desktop::eta_seconds(0.03, 1e300), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(desktop::eta_seconds(0.3, 1.0), 2u);  // 2.33 truncated
}

TEST(Progress, RateLimitAndFinalEvent) {
    HeadlessHost host;
    const auto t0 = std::chrono::steady_clock::now();
    // The arguments are the host, the job id sent in each event, and the start instant from which
    // elapsed time and the first rate limit are measured.
    desktop::JobProgress progress(host, 7, t0);
    // The instant of construction counts as the last event.
    progress.at(t0 + 100ms, 0.1, Phase::Process);                 // too early
    progress.at(t0 + 10s, 0.5, Phase::Process);                   // emitted
    progress.at(t0 + 10s + 100ms, 0.6, Phase::Process);           // too early
    progress.at(t0 + 10s + 149ms, std::nan(""), Phase::Process);  // not a number counts as below 1
    // Exactly 150 ms after the last emitted event is enough; the estimate is 10.15 × 0.3 / 0.7 ≈
    // 4.35, truncated to 4.
    progress.at(t0 + 10s + 150ms, 0.7, Phase::Encode);            // emitted
    progress.at(t0 + 10s + 151ms, 1.0, Phase::Encode);            // the final call always goes out
    progress.at(t0 + 10s + 152ms, 1.0, Phase::Encode);            // and every call at 1.0 after it
    const auto evs = host.events_named("tavelin:progress");
    // Four events: the ones at 0.5 and 0.7, then both calls at 1.0 despite being 1 ms apart.
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[0].payload, R"({"id":7,"frac":0.5,"phase":"process","etaS":10})");
    EXPECT_EQ(evs[1].payload, R"({"id":7,"frac":0.7,"phase":"encode","etaS":4})");
    EXPECT_EQ(evs[2].payload, R"({"id":7,"frac":1.0,"phase":"encode","etaS":0})");
    EXPECT_EQ(evs[3].payload, evs[2].payload);
}

TEST(Preview, WindowTable) {
    const std::vector<std::tuple<double, double, double>> cases = {
        {0, 0, 1}, {0.5, 0, 1}, {10, 0, 10}, {20, 0, 20}, {21, 1, 20}, {25, 2.5, 20}, {100, 10, 20}, {600, 60, 20}};
    for (const auto& [d, start, length] : cases) {
        SCOPED_TRACE(d);
        const auto w = desktop::preview_window(d);
        EXPECT_DOUBLE_EQ(w.start_s, start);
        EXPECT_DOUBLE_EQ(w.length_s, length);
    }
}

TEST(BatchNames, NamingTableWithTheRealProbe) {
    use_test_environment();
    // A real engine from the shipped models is needed because inputs of unknown extension are
    // probed with it.
    auto engine = Engine::create(shipped_models_dir());
    ASSERT_TRUE(engine) << engine.error().to_string();
    std::optional<Engine> with_engine(std::move(*engine));
    TempDir dir;
    const fs::path wav = Recordings::get().short_tone();
    // Inputs whose extension is not kept are probed: contents matter, names do not.
    const auto make_video = [](const fs::path& file, const char* codec, const char* format) {
        // Makes a one-second 64×64 test video with an Opus sine track in the given codec and
        // container.
        run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                "testsrc=duration=1:size=64x64:rate=10", "-f", "lavfi", "-i", "sine=duration=1", "-c:v", codec, "-c:a",
                "libopus", "-f", format, file.string()});
    };
    const fs::path clip = dir / "clip.webm";
    make_video(clip, "libvpx-vp9", "webm");
    // VP8 cannot go into MP4: the output stays a WebM, or becomes Matroska when the name names no
    // container for it.
    const fs::path vp8 = dir / "vp8.webm";
    make_video(vp8, "libvpx", "webm");
    const fs::path vp8_odd = dir / "vp8.vid";
    fs::copy_file(vp8, vp8_odd);
    const fs::path vp8_bare = dir / "vp8";
    fs::copy_file(vp8, vp8_bare);
    const fs::path memo = dir / "memo.ogg";
    run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-i", wav.string(), "-c:a", "libopus",
            memo.string()});
    // WAV contents under names whose extensions do not describe them.
    for (const char* name : {"archive.tar.gz", ".hidden", "song.mp4"}) fs::copy_file(wav, dir / name);

    struct Case {
        fs::path input;
        const char* want;
    };
    // Known audio extensions are kept and lowercased; others are probed, so VP9 video gives mp4,
    // VP8 gives webm only when the name already ends in .webm and mkv otherwise, and audio gives
    // m4a, though a .mp4 name is kept; only the last extension is removed, names with nothing
    // usable become recording, and bytes that are not UTF-8 are replaced.
    const std::vector<Case> cases = {
        {dir / "Talk.WAV", "Talk (repaired).wav"},
        {dir / "interview.flac", "interview (repaired).flac"},
        {clip, "clip (repaired).mp4"},
        {vp8, "vp8 (repaired).webm"},
        {vp8_odd, "vp8 (repaired).mkv"},
        {vp8_bare, "vp8 (repaired).mkv"},
        {memo, "memo (repaired).m4a"},
        {dir / "archive.tar.gz", "archive.tar (repaired).m4a"},
        {dir / ".hidden", ".hidden (repaired).m4a"},
        {dir / "song.mp4", "song (repaired).mp4"},        // kept although it holds audio only
        {dir / "missing.xyz", "missing (repaired).m4a"},  // a failed probe gives m4a
        {dir / "trailing.", "trailing (repaired).m4a"},
        {dir / "folder" / "", "folder (repaired).m4a"},
        {fs::path("/"), "recording (repaired).m4a"},
        {fs::path(""), "recording (repaired).m4a"},
        {dir / "..", "recording (repaired).m4a"},
        {dir / "bad\xff.MP3", "bad\xef\xbf\xbd (repaired).mp3"},
        {dir / "odd.\xff", "odd (repaired).m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.string());
        EXPECT_EQ(desktop::batch_output_name(c.input, with_engine), c.want);
    }
    // Without an engine nothing is probed.
    EXPECT_EQ(desktop::batch_output_name(clip, std::nullopt), "clip (repaired).m4a");
}

TEST(EnginePaths, Choice) {
    HeadlessHost host;
    // With a config directory the install location is models/tavelin beneath it.
    const fs::path install = *host.app_config_dir() / "models" / "tavelin";
    EXPECT_EQ(*desktop::models::install_dir(host), install);
    const char* saved = std::getenv("TAVELIN_MODEL_DIR");
    // The value is copied because later setenv and unsetenv calls may invalidate the pointer.
    const std::string saved_value = saved ? saved : "";

    ::setenv("TAVELIN_MODEL_DIR", "", 1);
    // The override is used as given, even when empty and without checking any file.
    EXPECT_EQ(desktop::engine_paths(host), fs::path("")) << "set, even empty, it wins unchecked";
    ::unsetenv("TAVELIN_MODEL_DIR");
    // Without the override and without complete install files the compile-time development
    // directory is chosen.
    EXPECT_EQ(desktop::engine_paths(host), fs::path(TAVELIN_DEV_ENGINE_DIR));
    // Every file present at its exact size makes the install directory the engine directory.
    fs::create_directories(install);
    // Files of the listed sizes are created filled with zeros, and these are accepted as a
    // complete install.
    for (const auto& f : desktop::models::kEngineFiles) {
        std::ofstream out(install / fs::path(f.name));
        out.close();
        fs::resize_file(install / fs::path(f.name), f.size);
    }
    EXPECT_EQ(desktop::engine_paths(host), install);
    // One file at the wrong size is enough to fall back to the development directory.
    fs::resize_file(install / "ffprobe", 1);
    EXPECT_EQ(desktop::engine_paths(host), fs::path(TAVELIN_DEV_ENGINE_DIR));
    // Without a config directory there is no install location at all, so the fallback is used.
    host.set_config_dir(std::nullopt);
    EXPECT_FALSE(desktop::models::install_dir(host));
    EXPECT_EQ(desktop::engine_paths(host), fs::path(TAVELIN_DEV_ENGINE_DIR));

    // Restores the saved value; if the variable was unset before, it stays unset.
    if (saved) ::setenv("TAVELIN_MODEL_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace tavelin::test

namespace tavelin::test {
namespace {

TEST(EventPaths, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    use_test_environment();
    auto created = Engine::create(shipped_models_dir());
    ASSERT_TRUE(created);
    std::optional<Engine> engine(std::move(*created));
    HeadlessHost host;
    // The file name holds two bytes that are not valid UTF-8.
    const fs::path odd = host.root() / "take\xff\xfe.wav";
    fs::copy_file(Recordings::get().short_tone(), odd);
    auto status = desktop::new_shared_status();

    // The handlers are called directly on this thread, without a worker or channel.
    desktop::tavelin::handle_probe(host, engine, desktop::cmd::Probe{odd, 5});
    JobRecipe bad_text;
    bad_text.denoise = "?";
    bad_text.loudness = "off";
    // The bad denoise text makes the batch fail at recipe checking, before the file is processed.
    desktop::tavelin::handle_batch(host, engine, status,
                                   desktop::cmd::Batch{{odd}, host.root(), bad_text, desktop::new_cancel_flag(), 6});
    // Each of the two bytes that are not UTF-8 appears as one replacement sequence in the reported
    // path.
    const std::string shown = (host.root() / "take\xef\xbf\xbd\xef\xbf\xbd.wav").string();
    const auto probed = host.events_named("tavelin:probed");
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_NE(probed[0].payload.find("\"path\":\"" + shown + "\""), std::string::npos) << probed[0].payload;
    const auto progress = host.events_named("tavelin:batch-progress");
    ASSERT_EQ(progress.size(), 1u);
    // The batch reports the recipe error for its single file along with the converted path.
    EXPECT_EQ(progress[0].payload,
              R"({"id":6,"index":0,"total":1,"path":")" + shown + R"(","ok":false,"error":"bad denoise: ?"})");
}

TEST(EventPaths, AnEmptyBatchStillEnds) {
    HeadlessHost host;
    std::optional<Engine> none;
    auto status = desktop::new_shared_status();
    // An empty list needs no engine, so none is passed.
    desktop::tavelin::handle_batch(host, none, status,
                                   desktop::cmd::Batch{{}, host.root(), JobRecipe{}, desktop::new_cancel_flag(), 9});
    const auto evs = host.events();
    // Even with nothing to do the batch sends working, a done event counting 0 of 0, and ready.
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0].payload, R"({"state":"working","message":null})");
    EXPECT_EQ(evs[1].payload, R"({"id":9,"done":0,"total":0,"cancelled":false})");
    EXPECT_EQ(evs[2].payload, R"({"state":"ready","message":null})");
}

}  // namespace
}  // namespace tavelin::test
