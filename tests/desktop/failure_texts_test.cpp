// What the user is shown for refused and failed requests: a path or address holding NUL is refused
// before anything acts on the part in front of it; an engine failure is one line however many lines
// ffmpeg wrote; and a batch keeps a video MP4 cannot hold in its own container.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "headless_host.hpp"
#include "recordings.hpp"

namespace tavelin::test {
namespace {

using OJson = nlohmann::ordered_json;

TEST(NulInText, RevealAndOpenRefuseIt) {
    BackendUnderTest b;
    const fs::path wav = Recordings::get().short_tone();
    struct Case {
        const char* command;
        std::string args;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"reveal_path", R"({"path":)" + nlohmann::json(wav.string() + std::string("\0junk", 5)).dump() + "}",
         "the path contains a NUL character"},
        {"open_update_url", R"({"url":"https://evil.com/\u0000x"})", "the url contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto r = b(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, c.refusal);
    }
    EXPECT_TRUE(b.host.revealed.empty());
    EXPECT_TRUE(b.host.opened.empty());
    // Without the NUL both go ahead.
    EXPECT_TRUE(b("reveal_path", R"({"path":)" + quoted(wav) + "}").ok);
    EXPECT_TRUE(b("open_update_url", R"({"url":"https://evil.com/"})").ok);
}

// A VP8 video, the codec WebM is made for and MP4 cannot hold, with a voice.
void make_vp8_webm(const fs::path& file) {
    run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
            "testsrc=duration=2:size=96x64:rate=10", "-i", Recordings::get().short_tone().string(), "-c:v", "libvpx",
            "-c:a", "libopus", "-f", "webm", file.string()});
}

OJson parse(const std::string& s) { return OJson::parse(s); }

// One line that ends where ffmpeg's message ends, each of its lines once.
void expect_one_line(const std::string& error) {
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find('\r'), std::string::npos) << error;
    EXPECT_NE(error.find("Could not find tag for codec vp8"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("; Error initializing output stream 0:1")) << error;
}

TEST(EngineFailures, ARepairErrorIsOneLine) {
    BackendUnderTest b;
    b.wait_ready();
    const fs::path clip = b.host.root() / "clip.webm";
    make_vp8_webm(clip);
    const std::string args = "{\"input\":" + quoted(clip) + ",\"output\":" + quoted(b.host.root() / "clip.mp4") +
                             ",\"recipe\":" + recipe_json() + "}";
    const auto id = b("start_job", args);
    ASSERT_TRUE(id.ok) << id.text;
    const auto done = b.host.wait_event("tavelin:done", "{\"id\":" + id.text + ",");
    ASSERT_TRUE(done);
    const auto ev = parse(*done);
    EXPECT_EQ(ev["ok"], false);
    expect_one_line(ev["error"].get<std::string>());
}

TEST(Batch, AVideoMp4CannotHoldKeepsItsContainerAndAFailureIsOneLine) {
    BackendUnderTest b;
    b.wait_ready();
    const fs::path in_dir = b.host.root() / "in";
    const fs::path out_dir = b.host.root() / "out";
    fs::create_directories(in_dir);
    fs::create_directories(out_dir);
    const fs::path clip = in_dir / "clip.webm";
    make_vp8_webm(clip);
    // The same WebM under a name whose extension a batch keeps: its output is an MP4, which fails.
    const fs::path misnamed = in_dir / "misnamed.mp4";
    fs::copy_file(clip, misnamed);
    const std::string args = "{\"paths\":[" + quoted(clip) + "," + quoted(misnamed) +
                             "],\"outDir\":" + quoted(out_dir) + ",\"recipe\":" + recipe_json("podcast") + "}";
    const auto id = b("batch_run", args);
    ASSERT_TRUE(id.ok) << id.text;
    ASSERT_TRUE(b.host.wait_event("tavelin:batch-done", "{\"id\":" + id.text + ","));
    const auto progress = b.host.events_named("tavelin:batch-progress");
    ASSERT_EQ(progress.size(), 2u);
    const auto first = parse(progress[0].payload);
    EXPECT_EQ(first["ok"], true) << first.dump();

    const fs::path out = out_dir / "clip (repaired).webm";
    ASSERT_TRUE(fs::exists(out));
    const auto streams = run_ok({(ffmpeg_dir() / "ffprobe").string(), "-v", "error", "-show_entries",
                                 "stream=codec_name", "-of", "csv=p=0", out.string()});
    EXPECT_EQ(streams.out, "vp8\nopus\n");

    const auto second = parse(progress[1].payload);
    EXPECT_EQ(second["ok"], false);
    expect_one_line(second["error"].get<std::string>());
    EXPECT_FALSE(fs::exists(out_dir / "misnamed (repaired).mp4"));
}

}  // namespace
}  // namespace tavelin::test
