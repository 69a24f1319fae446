// The repair_audio tool: recipe and output naming, model lookup, and the built program doing real
// repairs with real ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "json_line.hpp"
#include "model_dir.hpp"
#include "repair_tool.hpp"
#include "server_process.hpp"
#include "tool_call.hpp"
#include "tavelin/user_dirs.hpp"

namespace tavelin::mcp {
namespace {

namespace fs = std::filesystem;
using test::ServerOptions;
using test::ServerProcess;
using test::TempDir;

// ---- Pure parts.

TEST(RepairRecipe, ArgumentsAndDefaults) {
    // Each row pairs a JSON argument string with the Recipe it must produce; a `std::nullopt` in
    // `loudness` or `denoise` means that step is off.
    struct Case {
        const char* args;
        std::optional<double> loudness;
        std::optional<float> denoise;
        bool dehum, studio, upsampler;
    };
    // The rows pin these rules. The defaults are loudness -16, denoise 100, and dehum and
    // upsampler on, with studio off. In these rows only a JSON `false` turns a step off. A string,
    // a number or `null` keeps the default, so `"denoise":"yes"`, `"dehum":1` and
    // `"upsample":null` change nothing. `"enhance":true` sets studio and clears denoise even when
    // denoise is asked for, but a string `"true"` does not. Loudness 0, 0.0 and -0.0 all turn
    // loudness off. Any other number, even 5, becomes the target, while the string `"-16"` falls
    // back to the default.
    const Case cases[] = {
        {R"({"path":"x"})", -16.0, 100.0f, true, false, true},
        {R"({"path":"x","denoise":false,"dehum":false,"upsample":false})", -16.0, std::nullopt, false, false, false},
        {R"({"path":"x","denoise":"yes"})", -16.0, 100.0f, true, false, true},
        {R"({"path":"x","enhance":true,"denoise":true})", -16.0, std::nullopt, true, true, true},
        {R"({"path":"x","enhance":"true"})", -16.0, 100.0f, true, false, true},
        {R"({"path":"x","loudness":0})", std::nullopt, 100.0f, true, false, true},
        {R"({"path":"x","loudness":0.0})", std::nullopt, 100.0f, true, false, true},
        {R"({"path":"x","loudness":-0.0})", std::nullopt, 100.0f, true, false, true},
        {R"({"path":"x","loudness":-23})", -23.0, 100.0f, true, false, true},
        {R"({"path":"x","loudness":-14.5})", -14.5, 100.0f, true, false, true},
        {R"({"path":"x","loudness":"-16"})", -16.0, 100.0f, true, false, true},
        {R"({"path":"x","loudness":5})", 5.0, 100.0f, true, false, true},
        {R"({"path":"x","dehum":1,"upsample":null})", -16.0, 100.0f, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Every row is valid JSON, so the parse result is dereferenced without a check.
        const Recipe r = recipe_from_arguments(*parse_json(c.args));
        EXPECT_EQ(r.loudness, c.loudness);
        EXPECT_EQ(r.denoise, c.denoise);
        EXPECT_EQ(r.dehum, c.dehum);
        EXPECT_EQ(r.studio, c.studio);
        // No row sets bandwidth, and no argument shown turns it on.
        EXPECT_FALSE(r.bandwidth);
        EXPECT_EQ(r.upsampler, c.upsampler);
    }
}

// The default output goes beside the input, with " (repaired)" added to the stem; the probe
// decides the extension.
TEST(RepairNaming, DefaultOutputPath) {
    // A default Probe has no video codec and is treated as audio. Setting `video_codec` makes the
    // second Probe count as video.
    Probe audio;
    Probe video;
    video.video_codec = "h264";
    struct Case {
        const char* input;
        const Probe& probe;
        const char* output;
    };
    // Audio always becomes .wav, and only the last extension is dropped, so a.b.flac gives a.b and
    // the stem keeps its case. A leading-dot name such as .hidden counts as a whole stem. Video
    // keeps its own extension (.MOV stays .MOV) and gets .mp4 when it has none. Relative inputs
    // stay relative.
    const Case cases[] = {
        {"/r/Talk.MP3", audio, "/r/Talk (repaired).wav"},
        {"/r/talk.wav", audio, "/r/talk (repaired).wav"},
        {"/r/a.b.flac", audio, "/r/a.b (repaired).wav"},
        {"/r/noext", audio, "/r/noext (repaired).wav"},
        {"/r/.hidden", audio, "/r/.hidden (repaired).wav"},
        {"/v/clip.MOV", video, "/v/clip (repaired).MOV"},
        {"/v/clip", video, "/v/clip (repaired).mp4"},
        {"/v/.clip", video, "/v/.clip (repaired).mp4"},
        {"rel/talk.ogg", audio, "rel/talk (repaired).wav"},
        {"talk.m4a", audio, "talk (repaired).wav"},
        {"/r/caf\xc3\xa9 take 2.wav", audio, "/r/caf\xc3\xa9 take 2 (repaired).wav"},
        {"/r/bad\xff.wav", audio, "/r/bad\xef\xbf\xbd (repaired).wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // `native()` is compared byte for byte, so the last two rows pin exactly how non-ASCII and
        // ill-formed bytes in a file name come out in the output name.
        EXPECT_EQ(default_output_path(c.input, c.probe).native(), c.output);
    }
}

// Sets or removes environment variables for one scope.
class EnvScope {
public:
    // Records each variable's earlier value (`std::nullopt` if unset) before changing it. A
    // `nullptr` value unsets the variable instead of setting it.
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    // Puts back every recorded value, and unsets the variables that were absent before the scope
    // began.
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // Variable name paired with its value before the scope; `std::nullopt` means it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An absolute XDG_CONFIG_HOME is used as given. A relative or unset one falls back to
// HOME/.config. An empty XDG_CONFIG_HOME with no HOME leaves no config directory at all.
TEST(UserDirs, ConfigDirectory) {
    {
        EnvScope env{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}};
        EXPECT_EQ(app_config_dir(), fs::path("/x/cfg/com.hollowick.tavelin"));
    }
    {
        EnvScope env{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/h"}};
        EXPECT_EQ(app_config_dir(), fs::path("/h/.config/com.hollowick.tavelin"));
    }
    {
        EnvScope env{{"XDG_CONFIG_HOME", nullptr}, {"HOME", "/h"}};
        EXPECT_EQ(app_config_dir(), fs::path("/h/.config/com.hollowick.tavelin"));
    }
    {
        EnvScope env{{"XDG_CONFIG_HOME", ""}, {"HOME", nullptr}};
        EXPECT_EQ(app_config_dir(), std::nullopt);
    }
}

// Creates the parent directories and writes one byte, so the path exists as a regular file, not a
// directory.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// `dev_model_dir` walks up from the executable to a root holding a CMakeLists.txt file and a libs
// directory. It answers that root's .engine only when .engine is a directory.
TEST(ModelDir, DevelopmentCheckout) {
    TempDir t;
    const fs::path repo = t / "repo";
    touch(repo / "CMakeLists.txt");
    fs::create_directories(repo / "libs");
    const fs::path exe = repo / "build" / "bin" / "tavelin-mcp";
    touch(exe);
    // Here repo qualifies as a root, but it has no .engine.
    EXPECT_EQ(dev_model_dir(exe), std::nullopt) << "root found, but it has no engine folder";
    touch(repo / ".engine");
    // A regular file named .engine is not accepted.
    EXPECT_EQ(dev_model_dir(exe), std::nullopt) << "a file where the engine folder belongs";
    fs::remove(repo / ".engine");
    fs::create_directories(repo / ".engine");
    EXPECT_EQ(dev_model_dir(exe), repo / ".engine");

    // A build folder that itself looks half like a root does not stop the walk...
    fs::create_directories(repo / "build" / "CMakeLists.txt");  // a directory, not the build file
    fs::create_directories(repo / "build" / "libs");
    fs::create_directories(repo / "build" / ".engine");
    // build has a CMakeLists.txt that is a directory, so it is not a root. The walk passes it,
    // ignores build/.engine and still reaches repo.
    EXPECT_EQ(dev_model_dir(exe), repo / ".engine");
    // ...but a complete root below the real one does, even without an engine folder.
    touch(repo / "build" / "bin" / "CMakeLists.txt");
    fs::create_directories(repo / "build" / "bin" / "libs");
    // bin now has a real CMakeLists.txt file and libs, so the walk stops at this first complete
    // root. It has no .engine, so the answer is nothing rather than repo/.engine.
    EXPECT_EQ(dev_model_dir(exe), std::nullopt);

    // A path with no root anywhere above it gives nothing.
    EXPECT_EQ(dev_model_dir(t / "elsewhere" / "prog"), std::nullopt);
}

// Lookup order: TAVELIN_MODEL_DIR when it names a directory, then models/tavelin under the app
// config directory, then the checkout's engine folder found from the running executable.
TEST(ModelDir, LookupOrder) {
    TempDir t;
    const fs::path explicit_dir = t / "explicit";
    fs::create_directories(explicit_dir);
    touch(t / "a-file");
    const fs::path installed = t / "cfg" / "com.hollowick.tavelin" / "models" / "tavelin";
    const std::string cfg = (t / "cfg").string();
    {
        EnvScope env{{"TAVELIN_MODEL_DIR", explicit_dir.c_str()}, {"XDG_CONFIG_HOME", cfg.c_str()}};
        // The explicit directory is taken as it stands.
        EXPECT_EQ(locate_model_dir(), explicit_dir);
    }
    // From here on the installed folder exists, so each later fallback can be told apart from the
    // final one.
    fs::create_directories(installed);
    {
        EnvScope env{{"TAVELIN_MODEL_DIR", (t / "a-file").c_str()}, {"XDG_CONFIG_HOME", cfg.c_str()}};
        EXPECT_EQ(locate_model_dir(), installed) << "a file in TAVELIN_MODEL_DIR is passed over";
    }
    {
        EnvScope env{{"TAVELIN_MODEL_DIR", (t / "missing").c_str()}, {"XDG_CONFIG_HOME", cfg.c_str()}};
        // A path that does not exist is passed over in the same way.
        EXPECT_EQ(locate_model_dir(), installed);
    }
    {
        // With both variables unset and HOME an empty temp dir, nothing is installed. The answer
        // must then equal the checkout lookup for this test executable, found through
        // `/proc/self/exe`.
        EnvScope env{{"TAVELIN_MODEL_DIR", nullptr}, {"XDG_CONFIG_HOME", nullptr}, {"HOME", t.path().c_str()}};
        EXPECT_EQ(locate_model_dir(), dev_model_dir(fs::read_symlink("/proc/self/exe")));
    }
}

// ---- The built program.

std::string reply(int id, const std::string& text, bool is_error) {
    // Builds the exact compact JSON-RPC line expected for a tool result: one text content item
    // plus the isError flag.
    return to_compact(Json{{"id", id},
                           {"jsonrpc", "2.0"},
                           {"result", {{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", is_error}}}});
}

// A copy of the program where no ffmpeg can be found above it, with a home of its own.
struct Isolated {
    // Owns every file of the copy; the home, models and bin folders all live inside it.
    TempDir dir;
    fs::path home = dir / "home";
    // Where the program should find installed models: under home/.config, because XDG_CONFIG_HOME
    // is given no value below.
    fs::path models = home / ".config" / "com.hollowick.tavelin" / "models" / "tavelin";
    ServerOptions options;

    // Runs the copied binary, so any tool lookup above its location finds only this temp tree.
    // HOME points at the private home, and the three lookup variables are given no value.
    Isolated() {
        fs::create_directories(home);
        fs::create_directories(dir / "bin");
        options.binary = dir / "bin" / "tavelin-mcp";
        fs::copy_file(test::mcp_binary(), options.binary);
        options.env = {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", std::nullopt},
                       {"TAVELIN_MODEL_DIR", std::nullopt},
                       {"TAVELIN_FFMPEG_DIR", std::nullopt}};
    }
    // Symlinks the real ffmpeg and ffprobe into d. The tests pass the models folder, so the
    // installed models folder also supplies the tools.
    void install_ffmpeg_into(const fs::path& d) {
        fs::create_directories(d);
        fs::create_symlink(test::ffmpeg_dir() / "ffmpeg", d / "ffmpeg");
        fs::create_symlink(test::ffmpeg_dir() / "ffprobe", d / "ffprobe");
    }
};

// Exact text the program answers when no models folder is found.
const char* kModelsText =
    "the Tavelin models are not installed. Open the Hollowick Tavelin app once and let it download its models, "
    "then retry.";

TEST(RepairProgram, ArgumentChecksNeedNoEngine) {
    Isolated iso;
    const fs::path folder = iso.dir / "a folder";
    fs::create_directories(folder);
    struct Case {
        Json arguments;
        std::string text;
    };
    // path must be a string inside an arguments object. Null, a bare string, an empty object, a
    // number, or only output_path all count as missing. A nonexistent path, a directory or an
    // empty string gives "file not found" with the path repeated after it.
    const std::vector<Case> cases = {
        {nullptr, "missing required argument: path"},
        {"talk.wav", "missing required argument: path"},
        {Json::object(), "missing required argument: path"},
        {{{"path", 5}}, "missing required argument: path"},
        {{{"output_path", "/tmp/o.wav"}}, "missing required argument: path"},
        {{{"path", "/no/such/talk.wav"}}, "file not found: /no/such/talk.wav"},
        {{{"path", folder.string()}}, "file not found: " + folder.string()},
        {{{"path", ""}}, "file not found: "},
    };
    ServerProcess p(iso.options);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(to_compact(c.arguments));
        // Ids rise with each call, so each reply line can be matched to its own call.
        p.send(repair_call_line(++id, c.arguments));
        EXPECT_EQ(p.read_line(60), reply(id, c.text, true));
    }
    const auto r = p.finish();
    EXPECT_EQ(r.status, 0);
    // Argument errors leave stderr empty; later tests show a successful engine start writes a
    // "models" line there.
    EXPECT_EQ(r.err, "") << "no engine is made for calls that fail their argument checks";
}

TEST(RepairProgram, EngineIsMadeAtTheFirstGoodCallAndRetriedAfterAFailure) {
    Isolated iso;
    const fs::path input = iso.dir / "talk.wav";
    test::make_speech(input, "Testing the engine slot.");
    // Loudness 0 and false for denoise and upsample turn those steps off, leaving only dehum of
    // the defaults.
    const Json args = {{"path", input.string()}, {"denoise", false}, {"upsample", false}, {"loudness", 0}};
    const std::string done = "Repaired recording written to " + (iso.dir / "talk (repaired).wav").string();

    ServerProcess p(iso.options);
    p.send(repair_call_line(1, args));
    // First call: no models folder exists yet, so the models message comes back as an error.
    EXPECT_EQ(p.read_line(60), reply(1, kModelsText, true));

    fs::create_directories(iso.models);  // the desktop application installed its files...
    p.send(repair_call_line(2, args));
    // The models exist but no ffmpeg is reachable. stderr is still empty, so the models line has
    // not been written yet.
    EXPECT_EQ(p.read_line(60), reply(2, "ffmpeg binaries not found (set TAVELIN_FFMPEG_DIR)", true));
    EXPECT_EQ(p.err(), "");

    iso.install_ffmpeg_into(iso.models);  // ...and then its ffmpeg tools
    p.send(repair_call_line(3, args));
    // Once the tools are in place the same call succeeds. Call 4 writes to the same default output
    // and succeeds again.
    EXPECT_EQ(p.read_line(600), reply(3, done, false));
    p.send(repair_call_line(4, args));
    EXPECT_EQ(p.read_line(600), reply(4, done, false));

    const auto r = p.finish();
    EXPECT_EQ(r.status, 0);
    // stderr holds exactly one models line across calls 3 and 4, so the engine made at call 3 is
    // reused by call 4.
    EXPECT_EQ(r.err, "[tavelin-mcp] models " + iso.models.string() + "\n");
    // More than 48000 samples of 48 kHz mono is more than one second of audio.
    EXPECT_GT(test::decode_mono48k(iso.dir / "talk (repaired).wav").size(), 48000u);
}

TEST(RepairProgram, ModelDirVariableNamingAFileIsPassedOver) {
    Isolated iso;
    iso.install_ffmpeg_into(iso.models);
    touch(iso.dir / "not-a-dir");
    // TAVELIN_MODEL_DIR names a regular file, so lookup must move on to the installed models,
    // where ffmpeg was placed.
    iso.options.env["TAVELIN_MODEL_DIR"] = (iso.dir / "not-a-dir").string();
    const fs::path input = iso.dir / "talk.wav";
    test::make_speech(input, "Hello.");
    const auto r = test::run_server(repair_call_line(1, {{"path", input.string()},
                                                         {"output_path", (iso.dir / "o.wav").string()},
                                                         {"denoise", false},
                                                         {"upsample", false}}),
                                    iso.options);
    // `run_server` feeds the program this one call line and collects its stdout, stderr and
    // status.
    EXPECT_EQ(r.out, reply(1, "Repaired recording written to " + (iso.dir / "o.wav").string(), false) + "\n");
    EXPECT_EQ(r.err, "[tavelin-mcp] models " + iso.models.string() + "\n");
}

// Started as an MCP client starts it, with PATH and HOME only and nothing installed in HOME, the
// program built in this checkout repairs with the checkout's engine folder, the one the desktop
// program of the same build offers it from.
TEST(RepairProgram, BuiltInTheCheckoutItUsesTheCheckoutsEngineFolder) {
    // The checkout's engine folder; the test cannot run without it.
    const fs::path engine = test::source_dir() / ".engine";
    ASSERT_TRUE(fs::is_directory(engine)) << "scripts/setup prepares it";
    TempDir work;
    fs::create_directories(work / "home");
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "The server from the settings page repairs this.");
    ServerOptions options;
    options.only_env = true;
    options.env = {{"PATH", std::string(std::getenv("PATH"))}, {"HOME", (work / "home").string()}};
    // Under the sanitizers, their settings too (the suppressions of third-party leaks among them).
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) options.env[name] = value;
    }
    // Defaults are kept, so denoise, dehum and loudness run; only upsampling is off.
    const auto r = test::run_server(repair_call_line(1, {{"path", input.string()}, {"upsample", false}}), options);
    const fs::path output = work / "talk (repaired).wav";
    EXPECT_EQ(r.out, reply(1, "Repaired recording written to " + output.string(), false) + "\n");
    EXPECT_EQ(r.err, "[tavelin-mcp] models " + engine.string() + "\n");
    EXPECT_EQ(r.status, 0);
    // The repaired file decodes to the same number of samples as the input, so the repair keeps
    // the length.
    EXPECT_EQ(test::decode_mono48k(output).size(), test::decode_mono48k(input).size());
}

// The build tree's program finds ffmpeg under tools/ffmpeg above it.
ServerOptions in_build_tree(const TempDir& models, const fs::path& cwd = {}) {
    // The model folder is an empty temp dir and TAVELIN_FFMPEG_DIR is given no value, so ffmpeg
    // must be found from the build tree. cwd is set only when the caller passes one.
    ServerOptions o;
    o.env = {{"TAVELIN_MODEL_DIR", models.path().string()}, {"TAVELIN_FFMPEG_DIR", std::nullopt}};
    o.cwd = cwd;
    return o;
}

TEST(RepairProgram, RelativePathsFollowTheWorkingDirectory) {
    TempDir models, work;
    fs::create_directories(work / "in");
    test::make_speech(work / "in" / "talk.wav", "Relative paths are fine.");
    // Two calls in one run: one uses the default output, the other names a relative output. Both
    // are resolved against work.
    const auto r = test::run_server(
        repair_call_line(1, {{"path", "in/talk.wav"}, {"denoise", false}, {"upsample", false}}) +
            repair_call_line(
                2, {{"path", "in/talk.wav"}, {"output_path", "out.flac"}, {"denoise", false}, {"upsample", false}}),
        in_build_tree(models, work.path()));
    // Reported paths keep the relative form, not an absolute one.
    EXPECT_EQ(r.out, reply(1, "Repaired recording written to in/talk (repaired).wav", false) + "\n" +
                         reply(2, "Repaired recording written to out.flac", false) + "\n");
    EXPECT_GT(test::decode_mono48k(work / "in" / "talk (repaired).wav").size(), 48000u);
    EXPECT_GT(test::decode_mono48k(work / "out.flac").size(), 48000u);
}

std::string read_all(const fs::path& p) {
    // Binary mode, so the bytes compare exactly with the file after the run.
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(RepairProgram, OutputNamingTheInputItselfIsRefused) {
    TempDir models, work;
    const fs::path input = work / "talk.wav";
    test::make_speech(input, "Never overwrite the original.");
    fs::create_symlink(input, work / "link.wav");
    fs::create_hard_link(input, work / "hard.wav");
    fs::create_directories(work / "sub");
    const std::string original = read_all(input);

    const std::string refused = "the output path names the input file itself; the original is never modified";
    // The outputs are, in order: the same path, a symlink to it, a hard link to it, a path through
    // sub/.., and a relative "talk.wav" that the working directory work resolves to the input.
    // Each must be refused, as ids 1 to 5.
    const std::vector<std::string> outputs = {input.string(), (work / "link.wav").string(),
                                              (work / "hard.wav").string(), (work / "sub" / ".." / "talk.wav").string(),
                                              "talk.wav"};
    std::string input_lines, expected;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        input_lines += repair_call_line(
            id, {{"path", input.string()}, {"output_path", outputs[i]}, {"denoise", false}, {"upsample", false}});
        expected += reply(id, refused, true) + "\n";
    }
    // A symlinked input whose default output name points back at the input.
    fs::create_symlink(input, work / "alias.wav");
    // The recording's data moves to alias (repaired).wav, which is also the default output name
    // for alias.wav.
    fs::rename(input, work / "alias (repaired).wav");
    // talk.wav becomes a symlink to the moved data. The chain alias.wav → talk.wav → alias
    // (repaired).wav makes the default output the input itself.
    fs::create_symlink(work / "alias (repaired).wav", input);
    input_lines +=
        repair_call_line(9, {{"path", (work / "alias.wav").string()}, {"denoise", false}, {"upsample", false}});
    expected += reply(9, refused, true) + "\n";

    // Runs with work as the working directory, which the relative "talk.wav" output needs.
    const auto r = test::run_server(input_lines, in_build_tree(models, work.path()));
    EXPECT_EQ(r.out, expected);
    // The recording is unchanged under its new name, and the hard link still holds the same bytes.
    EXPECT_EQ(read_all(work / "alias (repaired).wav"), original);
    EXPECT_EQ(read_all(work / "hard.wav"), original);
}

TEST(RepairProgram, VideoKeepsItsContainerAndPicture) {
    TempDir models, work;
    const fs::path clip = work / "clip.MOV";
    // Makes a two-second .MOV with mpeg4 video and aac audio.
    test::run_ok({(test::ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                  "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                  "-c:v", "mpeg4", "-c:a", "aac", "-shortest", clip.string()});
    const auto r = test::run_server(
        repair_call_line(1, {{"path", clip.string()}, {"denoise", false}, {"upsample", false}}), in_build_tree(models));
    const fs::path out = work / "clip (repaired).MOV";
    EXPECT_EQ(r.out, reply(1, "Repaired recording written to " + out.string(), false) + "\n");
    // ffprobe lists each stream's type, one per line; both a video and an audio stream must remain
    // in the output.
    const auto streams = test::run_ok({(test::ffmpeg_dir() / "ffprobe").string(), "-v", "error", "-show_entries",
                                       "stream=codec_type", "-of", "csv=p=0", out.string()});
    EXPECT_NE(streams.out.find("video"), std::string::npos);
    EXPECT_NE(streams.out.find("audio"), std::string::npos);
}

TEST(RepairProgram, ProbeFailuresReachTheHostAsTheirOutermostMessage) {
    TempDir models, work;
    const fs::path silent_video = work / "silent.mp4";
    // Makes a video with no audio stream at all.
    test::run_ok({(test::ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                  "testsrc=size=64x64:rate=5:duration=1", "-c:v", "mpeg4", silent_video.string()});
    const auto r = test::run_server(repair_call_line(1, {{"path", silent_video.string()}}), in_build_tree(models));
    EXPECT_EQ(r.out, reply(1, "no audio stream in file", true) + "\n");
    // Nothing is written for the default output either.
    EXPECT_FALSE(fs::exists(work / "silent (repaired).mp4"));

    // With an output path the tool leaves the probe to the engine, which decodes beside it. The
    // answer is still the probe's, ahead of what else is wrong with the call, and nothing is written.
    const std::vector<std::string> outputs = {(work / "out.flac").string(), (work / "out.mp4").string(),
                                              silent_video.string(), (work / "o").string() + '\0' + ".flac"};
    for (const auto& output : outputs) {
        SCOPED_TRACE(output);
        const auto named = test::run_server(
            repair_call_line(1, {{"path", silent_video.string()}, {"output_path", output}}), in_build_tree(models));
        EXPECT_EQ(named.out, reply(1, "no audio stream in file", true) + "\n");
        // Checked on every pass, so no earlier output left a file behind.
        EXPECT_FALSE(fs::exists(work / "out.flac"));
        EXPECT_FALSE(fs::exists(work / "out.mp4"));
    }

    // An ffprobe that cannot be started: its outermost message, with or without an output path.
    TempDir tools;
    fs::create_symlink(test::ffmpeg_dir() / "ffmpeg", tools / "ffmpeg");
    touch(tools / "ffprobe");  // a regular file, not executable
    const fs::path talk = work / "talk.wav";
    test::make_speech(talk, "Hello.");
    ServerOptions options = in_build_tree(models);
    // The tools folder doubles as the model folder, so its ffmpeg and ffprobe are the ones used.
    options.env["TAVELIN_MODEL_DIR"] = tools.path().string();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "with an output path" : "default output");
        Json args = {{"path", talk.string()}, {"denoise", false}, {"upsample", false}};
        if (named) args["output_path"] = (work / "talk.flac").string();
        const auto r = test::run_server(repair_call_line(1, args), options);
        // The error text is just "running ffprobe", with no detail from beneath it.
        EXPECT_EQ(r.out, reply(1, "running ffprobe", true) + "\n");
        EXPECT_FALSE(fs::exists(work / "talk.flac"));
    }
}

}  // namespace
}  // namespace tavelin::mcp
