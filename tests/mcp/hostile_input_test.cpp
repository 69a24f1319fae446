// tavelin-mcp against careless and hostile requests: out-of-range targets, NUL bytes in paths,
// FIFOs, playlists that name other files, unusable output folders, and a server killed mid-job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "json_line.hpp"
#include "server_process.hpp"
#include "tool_call.hpp"

namespace tavelin::mcp {
namespace {

namespace fs = std::filesystem;
using test::ServerOptions;
using test::ServerProcess;
using test::TempDir;

// The text and isError of a tools/call reply line.
std::pair<std::string, bool> tool_result(const std::optional<std::string>& line) {
    // A missing reply becomes an error pair with a marker text, so comparing it with any expected
    // pair fails and shows that marker instead of reading an empty optional.
    if (!line) return {"<no reply>", true};
    // Only the first content item is read, and the line must parse and hold result.content[0].text
    // and result.isError, as the tools/call replies these tests read do.
    const Json j = *parse_json(*line);
    return {j["result"]["content"][0]["text"].get<std::string>(), j["result"]["isError"].get<bool>()};
}

// The build tree's program finds ffmpeg under tools/ffmpeg above it; `models` may hold stand-ins.
ServerOptions options_with_models(const fs::path& models) {
    ServerOptions o;
    // The models folder comes from the argument and the ffmpeg folder entry carries no value,
    // leaving ffmpeg to be found from the build tree as described above.
    o.env = {{"TAVELIN_MODEL_DIR", models.string()}, {"TAVELIN_FFMPEG_DIR", std::nullopt}};
    return o;
}

// Reads the whole file as raw bytes so an earlier output can be compared exactly; a file that
// cannot be opened gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Only the top level of `d` is listed, in directory order, so callers compare against an empty
// list or check the count rather than a particular order.
std::vector<std::string> part_files(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".tavelin-part-", 0) == 0) names.push_back(n);
    }
    return names;
}

// Denoise and upsample are off in every call built from this, keeping runs short; dehum and
// loudness stay at the server's defaults unless a test adds them.
const Json kQuick = {{"denoise", false}, {"upsample", false}};

// Members of `extra` are copied last, so they overwrite same-named entries from kQuick and could
// even replace the path.
Json args(const fs::path& input, Json extra = Json::object()) {
    Json a = kQuick;
    a["path"] = input.string();
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

TEST(HostileInput, LoudnessOutsideTheMeterRangeIsRefusedBeforeAnythingRuns) {
    // No models directory: a call that got past the check would answer the models text instead.
    TempDir home, work;
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "Loud enough.");
    ServerOptions o;
    // HOME is an empty folder and XDG_CONFIG_HOME and TAVELIN_MODEL_DIR carry no value, so no
    // models folder can be found through the environment.
    o.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"TAVELIN_MODEL_DIR", std::nullopt}};
    o.binary = work / "tavelin-mcp";  // a copy with no development checkout above it
    fs::copy_file(test::mcp_binary(), o.binary);
    const std::string range = "loudness must be a target between -70 and 0 LUFS (0 skips normalization)";
    const std::string no_models =
        "the Tavelin models are not installed. Open the Hollowick Tavelin app once and let it download its models, "
        "then retry.";
    struct Case {
        Json loudness;
        std::string text;
    };
    // Values past either end of -70..0, including 1e308 and just-outside fractions such as -70.5
    // and 0.5, must draw the range text; the ends themselves, -0.0 and the string "-1000" pass
    // this check and reach the missing-models answer, which proves the range check came first.
    const std::vector<Case> cases = {
        {1000, range},    {1e308, range},   {-1000, range}, {-70.5, range},    {0.5, range},         {5, range},
        {-70, no_models}, {-16, no_models}, {0, no_models}, {-0.0, no_models}, {"-1000", no_models},
    };
    // One server answers every case in turn; ids rise by one per request and each reply is read
    // right after its own request.
    ServerProcess p(o);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(to_compact(c.loudness));
        p.send(repair_call_line(++id, args(input, {{"loudness", c.loudness}})));
        EXPECT_EQ(tool_result(p.read_line(60)), std::make_pair(c.text, true));
    }
    // Refusals are tool results, not server failures: once its input ends the server exits with
    // status 0.
    EXPECT_EQ(p.finish().status, 0);
    // No case got past the checks, so neither a part file nor the default output name may appear.
    EXPECT_EQ(part_files(work.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(work / "talk (repaired).wav"));
}

TEST(HostileInput, PathsHoldingNulAreRefused) {
    TempDir models, work;
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "No hidden bytes.");
    const std::string refused = "paths must not contain a NUL character";
    ServerProcess p(options_with_models(models.path()));
    // "talk.wav\0.mp3" names talk.wav to every system call: it must not be read as that file.
    p.send(repair_call_line(1, args(input.string() + std::string("\0.mp3", 5))));
    EXPECT_EQ(tool_result(p.read_line(60)), std::make_pair(refused, true));
    // The same refusal for the output path, here with six bytes after the NUL.
    p.send(repair_call_line(2, args(input, {{"output_path", (work / "o.wav").string() + std::string("\0.flac", 6)}})));
    EXPECT_EQ(tool_result(p.read_line(60)), std::make_pair(refused, true));
    EXPECT_EQ(p.finish().status, 0);
    EXPECT_FALSE(fs::exists(work / "o.wav"));
    EXPECT_FALSE(fs::exists(work / "talk (repaired).wav"));
}

TEST(HostileInput, FifosAndPlaylistsAreRefusedWithoutHanging) {
    TempDir models, work;
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "Only this file is read.");
    const fs::path fifo = work / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO at out.wav is the first call's output target; it must be refused without being
    // opened, since opening a FIFO for writing with no reader blocks.
    ASSERT_EQ(mkfifo((work / "out.wav").c_str(), 0600), 0);
    // Playlists under an audio name: ffconcat naming another file three times, ffconcat and HLS
    // naming a FIFO (which would block the reader forever).
    std::ofstream(work / "concat.wav") << "ffconcat version 1.0\nfile talk.wav\nfile talk.wav\nfile talk.wav\n";
    std::ofstream(work / "concat-fifo.wav") << "ffconcat version 1.0\nfile fifo\n";
    std::ofstream(work / "hls.wav") << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo\n#EXT-X-ENDLIST\n";
    const std::string playlist = "ffprobe failed: this file type is refused";

    ServerProcess p(options_with_models(models.path()));
    // A FIFO where the output goes is refused as not a regular file.
    p.send(repair_call_line(1, args(input, {{"output_path", (work / "out.wav").string()}})));
    EXPECT_EQ(tool_result(p.read_line(120)),
              std::make_pair(std::string("the output path exists and is not a regular file"), true));
    // A FIFO given as input is answered as not found rather than opened.
    p.send(repair_call_line(2, args(fifo)));
    EXPECT_EQ(tool_result(p.read_line(120)), std::make_pair("file not found: " + fifo.string(), true));
    int id = 2;
    // Each playlist is probed under a .wav name; the refusal must start with the ffprobe prefix
    // and name the reason, whatever else the text holds.
    for (const char* name : {"concat.wav", "concat-fifo.wav", "hls.wav"}) {
        SCOPED_TRACE(name);
        p.send(repair_call_line(++id, args(work / name, {{"output_path", (work / "o.wav").string()}})));
        const auto [text, is_error] = tool_result(p.read_line(120));
        EXPECT_TRUE(is_error);
        EXPECT_EQ(text.rfind(playlist, 0), 0u) << text;
        EXPECT_NE(text.find("it would make ffmpeg open other files"), std::string::npos) << text;
    }
    // After all five refusals the server still ends normally, and no output or part file was
    // written.
    EXPECT_EQ(p.finish(120).status, 0);
    EXPECT_FALSE(fs::exists(work / "o.wav"));
    EXPECT_EQ(part_files(work.path()), std::vector<std::string>{});
}

// Errors from creating the output keep the system's message: a missing parent folder gives the
// errno text, and an existing folder at the output path is refused as not a regular file.
TEST(HostileInput, EngineFailuresKeepTheirCause) {
    TempDir models, work;
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "Why did it fail?");
    fs::create_directories(work / "a folder");
    ServerProcess p(options_with_models(models.path()));
    p.send(repair_call_line(1, args(input, {{"output_path", (work / "missing" / "o.wav").string()}})));
    EXPECT_EQ(tool_result(p.read_line(120)),
              std::make_pair(std::string("creating output file: No such file or directory"), true));
    p.send(repair_call_line(2, args(input, {{"output_path", (work / "a folder").string()}})));
    EXPECT_EQ(tool_result(p.read_line(120)),
              std::make_pair(std::string("the output path exists and is not a regular file"), true));
    EXPECT_EQ(p.finish().status, 0);
}

TEST(HostileInput, KilledServerTakesItsChildrenAlongAndLeavesTheOutputAsItWas) {
    TempDir models, work;
    // A decoder that delivers a few blocks and then blocks for good; the encoder is the real one.
    const std::string ffmpeg = (test::ffmpeg_dir() / "ffmpeg").string();
    // The decoder is told apart by pipe:1 among its arguments; it writes a fixed run of zero bytes
    // and then sleeps, so the encoder starts its part file but the job can never end.
    test::write_script(models / "ffmpeg",
                       "case \"$*\" in *pipe:1*) head -c 960000 /dev/zero; exec sleep 600;; esac\n"
                       "exec '" +
                           ffmpeg + "' \"$@\"");
    fs::create_symlink(test::ffmpeg_dir() / "ffprobe", models / "ffprobe");
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "This job never finishes.");
    const fs::path output = work / "talk (repaired).wav";
    // The default output name beside talk.wav, filled with text so any overwrite or removal would
    // show.
    std::ofstream(output) << "an earlier repair";

    ServerProcess p(options_with_models(models.path()));
    // Loudness 0 skips normalization and dehum is off, so the job has no loudness pass to wait on.
    p.send(repair_call_line(1, args(input, {{"loudness", 0}, {"dehum", false}})));
    // Mid-job: the encoder is writing its temporary file and the decoder child is stuck.
    std::vector<pid_t> kids;
    // `kids` is rebuilt on each poll, so it holds the children seen when the condition first held:
    // at least two of them and a part file present.
    ASSERT_TRUE(test::wait_until([&] {
        kids.clear();
        for (const auto& c : test::children_of(p.pid())) kids.push_back(c.pid);
        return kids.size() >= 2 && !part_files(work.path()).empty();
    })) << "the job did not start";
    // SIGKILL cannot be caught, so the server runs no cleanup of its own; its children must still
    // end and the output must stay as it was.
    ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
    const auto r = p.finish(60);
    EXPECT_EQ(r.signal, SIGKILL);
    // Each recorded child gets up to 60 seconds to disappear.
    for (pid_t kid : kids)
        EXPECT_TRUE(test::wait_until([&] { return test::has_ended(kid); }, std::chrono::seconds(60)))
            << "child " << kid << " outlived the server";
    EXPECT_EQ(read_all(output), "an earlier repair");

    // The next job into the folder removes the killed job's temporary file (its process is gone) and
    // day-old ones, but not a recent one of a running process nor a file that only looks similar.
    const auto parts = part_files(work.path());
    // The killed job left exactly one part file, which the second run must clear.
    ASSERT_EQ(parts.size(), 1u);
    const fs::path stale = work / parts[0];
    // Backdated 25 hours, so it is more than a day old as well as left by a process that no longer
    // runs.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
    // A fresh file whose name carries process id 1, which is always running on Linux, so it must
    // be kept.
    std::ofstream(work / ".tavelin-part-1-abc.wav") << "recent";
    // Old but not shaped like one of this program's part files, so age alone must not remove it.
    std::ofstream(work / ".tavelin-part-notes.txt") << "mine";
    fs::last_write_time(work / ".tavelin-part-notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    // A two-day-old loudness temporary, which the next job must remove as well.
    std::ofstream(work / ".tavelin-7.f32.tmp") << "old loudness pass";
    fs::last_write_time(work / ".tavelin-7.f32.tmp", fs::file_time_type::clock::now() - std::chrono::hours(48));
    // The real ffmpeg replaces the stalling script so the second job can finish.
    fs::remove(models / "ffmpeg");
    fs::create_symlink(ffmpeg, models / "ffmpeg");
    ServerProcess again(options_with_models(models.path()));
    again.send(repair_call_line(2, args(input, {{"loudness", 0}})));
    EXPECT_EQ(tool_result(again.read_line(300)),
              std::make_pair("Repaired recording written to " + output.string(), false));
    EXPECT_EQ(again.finish().status, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(work / ".tavelin-7.f32.tmp"));
    EXPECT_TRUE(fs::exists(work / ".tavelin-part-1-abc.wav"));
    EXPECT_TRUE(fs::exists(work / ".tavelin-part-notes.txt"));
    // More than 48000 decoded samples, over one second at 48 kHz, shows the output was really
    // rewritten.
    EXPECT_GT(test::decode_mono48k(output).size(), 48000u);
}

}  // namespace
}  // namespace tavelin::mcp
