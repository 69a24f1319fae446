// tavelin-mcp ended by its host: a host that gives up on a repair closes the server's input and then
// sends a signal. Whatever stage the repair is in, the server must end by that signal at once, with
// its ffmpeg children gone, its temporaries and partial output removed, and an earlier output intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "fixtures.hpp"
#include "server_process.hpp"
#include "tool_call.hpp"

namespace tavelin::mcp {
namespace {

namespace fs = std::filesystem;
using test::ServerOptions;
using test::ServerProcess;
using test::TempDir;

constexpr const char* kEarlierOutput = "an earlier repair, kept";

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// The size of the one file in `dir` whose name starts with `prefix`, or -1.
long long size_of_file_starting(const fs::path& dir, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        std::error_code ec;
        if (name.rfind(prefix, 0) == 0) {
            const auto size = fs::file_size(e.path(), ec);
            if (!ec) return static_cast<long long>(size);
        }
    }
    return -1;
}

// The engine folder of one run: ffmpeg that reads its input at twice real time when it plays the
// role named (the decoder or the encoder), so the run stays in one stage long enough to be caught
// there; and ffprobe, which with `stuck_probe` waits on a FIFO nobody opens (a probe that never
// answers keeps a finished encoder's output waiting before its rename).
fs::path make_engine_folder(const fs::path& dir, const std::string& slow_role, bool stuck_probe) {
    fs::create_directories(dir);
    const std::string ffmpeg = (test::ffmpeg_dir() / "ffmpeg").string();
    test::write_script(dir / "ffmpeg",
                       "case \" $* \" in *\" pipe:0 \"*) role=encoder ;; *) role=decoder ;; esac\n"
                       "[ \"$role\" = '" +
                           slow_role + "' ] && exec '" + ffmpeg +
                           "' -readrate 2 \"$@\"\n"
                           "exec '" +
                           ffmpeg + "' \"$@\"\n");
    if (stuck_probe) {
        const fs::path gate = dir / "gate";
        if (mkfifo(gate.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << gate;
        test::write_script(dir / "ffprobe", "read line < '" + gate.string() + "'\nexec '" +
                                                (test::ffmpeg_dir() / "ffprobe").string() + "' \"$@\"\n");
    } else {
        fs::create_symlink(test::ffmpeg_dir() / "ffprobe", dir / "ffprobe");
    }
    return dir;
}

class HostEndsServer : public ::testing::Test {
protected:
    // Ten minutes of noise: at twice real time a slowed stage lasts minutes, far longer than the
    // bounds below allow, so a server that finishes the repair before it exits fails them.
    static void SetUpTestSuite() {
        long_input_ = new TempDir;
        test::run_ok({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", (*long_input_ / "talk.wav").string(), "synth",
                      "600", "pinknoise", "vol", "0.3"});
    }
    static void TearDownTestSuite() {
        delete long_input_;
        long_input_ = nullptr;
    }
    static fs::path long_input() { return *long_input_ / "talk.wav"; }

private:
    static TempDir* long_input_;
};

TempDir* HostEndsServer::long_input_ = nullptr;

struct Stage {
    const char* name;
    const char* slow_role;  // which ffmpeg reads slowly
    bool stuck_probe;
    double loudness;   // 0: written directly
    bool output_path;  // named by the call, else the default name beside the input
    // Whether the run has reached this stage, from the output folder and the server's children.
    std::function<bool(const fs::path& folder, pid_t server)> reached;
};

const Stage kStages[] = {
    {"decoding", "decoder", false, 0, false,
     [](const fs::path& folder, pid_t) { return size_of_file_starting(folder, ".tavelin-part-") > 96000; }},
    {"loudness pass", "decoder", false, -16, true,
     [](const fs::path& folder, pid_t server) {
         return size_of_file_starting(folder, ".tavelin-" + std::to_string(server) + ".f32.tmp") > 192000;
     }},
    {"loudness second pass", "encoder", false, -16, true,
     [](const fs::path& folder, pid_t) { return size_of_file_starting(folder, ".tavelin-part-") > 96000; }},
    {"encoder's end", "none", true, -16, true,
     [](const fs::path& folder, pid_t server) {
         const auto children = test::children_of(server);
         return children.size() == 1 && children[0].comm == "ffprobe" &&
                size_of_file_starting(folder, ".tavelin-part-") > 600LL * 48000 * 2;
     }},
};

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

TEST_F(HostEndsServer, MidRepairEveryStageAndSignalLeavesNothingBehind) {
    for (const Stage& stage : kStages) {
        for (const int sig : kSignals) {
            SCOPED_TRACE(std::string(stage.name) + ", " + strsignal(sig));
            TempDir work;
            const fs::path folder = work / "recordings", temp = work / "tmp";
            fs::create_directories(folder);
            fs::create_directories(temp);
            const fs::path input = folder / "talk.wav";
            fs::copy_file(long_input(), input);
            const fs::path output = folder / (stage.output_path ? "talk repaired.wav" : "talk (repaired).wav");
            std::ofstream(output) << kEarlierOutput;
            const std::set<std::string> before = names_in(folder);

            ServerOptions options;
            options.env["TAVELIN_MODEL_DIR"] = make_engine_folder(work / "engine", stage.slow_role, stage.stuck_probe);
            options.env["TAVELIN_FFMPEG_DIR"] = std::nullopt;
            options.env["TMPDIR"] = temp.string();
            ServerProcess server(options);
            Json args = {{"path", input.string()},
                         {"denoise", false},
                         {"dehum", false},
                         {"upsample", false},
                         {"loudness", stage.loudness}};
            if (stage.output_path) args["output_path"] = output.string();
            server.send(repair_call_line(1, args));

            // Generous: a loaded machine is slow to get there, but the slowed stage lasts far longer.
            ASSERT_TRUE(test::wait_until([&] { return stage.reached(folder, server.pid()); }))
                << "the run never got there; " << server.err();
            const auto children = test::children_of(server.pid());
            ASSERT_FALSE(children.empty());

            // As a host ends a session: input closed first, then the signal.
            server.close_input();
            ASSERT_EQ(kill(server.pid(), sig), 0);
            const test::ServerRun run = server.finish(60);
            EXPECT_EQ(run.signal, sig) << "exit status " << run.status << "; " << run.err;
            for (const auto& c : children) EXPECT_TRUE(test::has_ended(c.pid)) << c.comm << " " << c.pid;
            EXPECT_EQ(names_in(folder), before);
            EXPECT_EQ(test::read_file(output), kEarlierOutput);
            EXPECT_TRUE(fs::is_empty(temp));
        }
    }
}

TEST_F(HostEndsServer, BetweenCallsTheServerEndsAtOnce) {
    TempDir work;
    const fs::path input = work / "short.wav";
    test::run_ok(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", input.string(), "synth", "2", "pinknoise", "vol", "0.3"});
    for (const int sig : kSignals) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path output = work / ("repaired-" + std::to_string(sig) + ".wav");
        ServerOptions options;
        options.env["TAVELIN_MODEL_DIR"] = make_engine_folder(work / ("engine-" + std::to_string(sig)), "none", false);
        ServerProcess server(options);
        server.send(repair_call_line(1, {{"path", input.string()},
                                         {"output_path", output.string()},
                                         {"denoise", false},
                                         {"dehum", false},
                                         {"upsample", false},
                                         {"loudness", 0}}));
        const auto reply = server.read_line();
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find(R"("isError":false)"), std::string::npos) << *reply;
        // The input stays open: the server is waiting for the next request.
        ASSERT_EQ(kill(server.pid(), sig), 0);
        const test::ServerRun run = server.wait_for_exit(60);
        EXPECT_EQ(run.signal, sig) << "exit status " << run.status << "; " << run.err;
        EXPECT_GT(fs::file_size(output), 2u * 48000 * 2);
    }
}

// Whether `sig` is among the signals /proc says `pid` ignores.
bool ignores(pid_t pid, int sig) {
    std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// Under nohup (SIGHUP ignored) or as a shell script's background job (SIGINT ignored), that signal
// must not end the server, between calls or during a repair; the signals it was not told to
// ignore still end it.
TEST_F(HostEndsServer, ASignalTheStarterIgnoredStaysIgnored) {
    TempDir work;
    const fs::path input = work / "talk.wav";
    // Ten seconds, decoded at twice real time: the repair is still running when the signal comes.
    test::run_ok(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", input.string(), "synth", "10", "pinknoise", "vol", "0.3"});
    for (const int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path output = work / ("repaired-" + std::to_string(sig) + ".wav");
        ServerOptions options;
        options.env["TAVELIN_MODEL_DIR"] =
            make_engine_folder(work / ("engine-" + std::to_string(sig)), "decoder", false);
        options.ignored_signals = {sig};
        ServerProcess server(options);
        ASSERT_TRUE(ignores(server.pid(), sig)) << "the server was not started with the signal ignored";

        // Between calls.
        server.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                    "\n");
        ASSERT_EQ(server.read_line(60), R"({"id":1,"jsonrpc":"2.0","result":{}})");
        ASSERT_EQ(kill(server.pid(), sig), 0);
        server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                    "\n");
        ASSERT_EQ(server.read_line(60), R"({"id":2,"jsonrpc":"2.0","result":{}})") << server.err();

        // During a repair with a loudness target, while the first pass writes its temporary file.
        server.send(repair_call_line(3, {{"path", input.string()},
                                         {"output_path", output.string()},
                                         {"denoise", false},
                                         {"dehum", false},
                                         {"upsample", false},
                                         {"loudness", -16}}));
        const std::string temporary = ".tavelin-" + std::to_string(server.pid()) + ".f32.tmp";
        test::wait_until(
            [&] { return size_of_file_starting(work.path(), temporary) > 0 || test::has_ended(server.pid()); });
        ASSERT_FALSE(test::has_ended(server.pid())) << "ended by the signal it was started to ignore";
        ASSERT_GT(size_of_file_starting(work.path(), temporary), 0) << "the repair never got there; " << server.err();
        ASSERT_EQ(kill(server.pid(), sig), 0);
        const auto reply = server.read_line(600);
        ASSERT_TRUE(reply) << server.err();
        EXPECT_EQ(*reply, R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Repaired recording written to )" +
                              output.string() + R"(","type":"text"}],"isError":false}})");
        EXPECT_EQ(test::decode_mono48k(output).size(), 10u * 48000);

        // Still answering; and still ended by a signal it was not told to ignore.
        server.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                    "\n");
        EXPECT_EQ(server.read_line(60), R"({"id":4,"jsonrpc":"2.0","result":{}})");
        EXPECT_TRUE(ignores(server.pid(), sig));
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        const test::ServerRun run = server.wait_for_exit(60);
        EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.status << "; " << run.err;
    }
}

}  // namespace
}  // namespace tavelin::mcp
