// Without ffmpeg anywhere the worker still answers every request, with the still-downloading text,
// and a reload finds the engine once its files are there. The engine looks for ffmpeg beside the
// running program too, so each test runs in a copy of this program placed outside the checkout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "headless_host.hpp"
#include "worker/tavelin.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;
// The exact error text each request gets while no engine is found; the tests compare it in its
// nlohmann::json-encoded form, so the quoting matches what the worker emits.
const std::string kStill = "The processing engine is still downloading \xe2\x80\x94 one moment.";

// The variable marks the child started by run_in_copy; its presence is the only thing that tells a
// test it is already running in the copy rather than in the build under the checkout.
bool in_copy() { return std::getenv("TAVELIN_TEST_OUTSIDE_CHECKOUT") != nullptr; }

// Runs the current test in a copy of this program outside the checkout; its output on failure.
void run_in_copy() {
    // Only the current test is rerun in the child, picked by suite and name through
    // --gtest_filter, so each copy runs exactly one test.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir dir;
    // On Linux /proc/self/exe names the running binary, so the copy is this same program, placed
    // in a temporary directory where no ffmpeg sits beside it.
    const fs::path copy = dir / "no_engine_test";
    fs::copy_file("/proc/self/exe", copy);
    // Owner read, write and execute are set explicitly so the copy can be started.
    fs::permissions(copy, fs::perms::owner_all);
    ::setenv("TAVELIN_TEST_OUTSIDE_CHECKOUT", "1", 1);
    // The variable is set before the child starts so it inherits it, and removed afterwards so
    // later tests in this process run normally.
    const auto r =
        run_command({copy.string(), std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    ::unsetenv("TAVELIN_TEST_OUTSIDE_CHECKOUT");
    // Both checks are needed: a filter that matched nothing would also exit with status 0, so the
    // output must show exactly one passed test.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Makes the engine unfindable: no ffmpeg directory override, the model directory forced to a path
// without engine files, and the API base variable set to an empty value.
void no_ffmpeg_anywhere(const fs::path& engine_dir) {
    ::unsetenv("TAVELIN_FFMPEG_DIR");
    ::setenv("TAVELIN_MODEL_DIR", engine_dir.c_str(), 1);
    ::setenv("HOLLOWICK_API_BASE", "", 1);
}

// A worker on a channel of the test's own, shut down in order when the test ends however it ends.
struct OwnWorker {
    desktop::CmdSender tx;
    std::optional<std::thread> thread;
    // Closing the sender lets the worker leave its receive loop; joining first would wait forever.
    // Running in the destructor keeps this order even when an ASSERT returns early.
    ~OwnWorker() {
        tx.close();
        if (thread && thread->joinable()) thread->join();
    }
};

// Builds the exact status JSON the worker emits, e.g. ("working", nullptr) gives
// {"state":"working","message":null}; a non-null message is JSON-quoted.
std::string status_text(const char* state, const char* message) {
    return std::string(R"({"state":")") + state + R"(","message":)" +
           (message ? nlohmann::json(message).dump() : "null") + "}";
}

TEST(NoEngine, EveryRequestKindAnswersTheStillDownloadingText) {
    // In the checkout build the body never runs; it only starts the child and reports its result.
    if (!in_copy()) return run_in_copy();
    use_test_environment();
    // The directory is never created, so no engine file can be found in it.
    no_ffmpeg_anywhere(fs::temp_directory_path() / "tavelin-no-such-engine");
    BackendUnderTest b;
    HeadlessHost& host = b.host;
    desktop::Backend* backend = b.backend.get();
    // Start-up still reaches ready without an engine, carrying the not-installed message.
    ASSERT_TRUE(host.wait_event("tavelin:status", "ready", 60s));
    EXPECT_EQ(call(*backend, "get_status").text, status_text("ready", "Processing engine not installed yet"));

    const fs::path in = host.root() / "in.wav";
    std::ofstream(in) << "whatever";
    const std::string recipe = recipe_json("podcast");
    // Each request answers at once with its id, 1 to 4 in call order; the failures arrive later as
    // events carrying that id.
    EXPECT_EQ(call(*backend, "probe_file", "{\"path\":" + quoted(in) + "}").text, "1");
    EXPECT_EQ(call(*backend, "start_preview", "{\"input\":" + quoted(in) + ",\"recipe\":" + recipe + "}").text, "2");
    EXPECT_EQ(call(*backend, "start_job",
                   "{\"input\":" + quoted(in) + ",\"output\":" + quoted(host.root() / "o.wav") +
                       ",\"recipe\":" + recipe + "}")
                  .text,
              "3");
    EXPECT_EQ(call(*backend, "batch_run",
                   "{\"paths\":[" + quoted(in) + "," + quoted(in) + "],\"outDir\":" + quoted(host.root()) +
                       ",\"recipe\":" + recipe + "}")
                  .text,
              "4");
    ASSERT_TRUE(host.wait_event("tavelin:batch-done", "", 60s));

    const nlohmann::json still = kStill;
    std::vector<std::string> got;
    // This first snapshot is thrown away below; the list is rebuilt once the trailing ready status
    // has arrived.
    for (const auto& e : host.events()) got.push_back(e.name + " " + e.payload);
    // A probe changes no status, while preview, job and batch are each bracketed by working and
    // ready; only the first status carries the not-installed message, and the batch reports each
    // path by index before done counts 0 of 2.
    const std::vector<std::string> want = {
        "tavelin:status " + status_text("ready", "Processing engine not installed yet"),
        R"(tavelin:probed {"id":1,"ok":false,"path":null,"probe":null,"error":)" + still.dump() + "}",
        "tavelin:status " + status_text("working", nullptr),
        R"(tavelin:preview {"id":2,"ok":false,"beforePath":null,"afterPath":null,"startS":0.0,"error":)" +
            still.dump() + "}",
        "tavelin:status " + status_text("ready", nullptr),
        "tavelin:status " + status_text("working", nullptr),
        R"(tavelin:done {"id":3,"ok":false,"cancelled":false,"outPath":null,"wallS":null,"error":)" + still.dump() +
            "}",
        "tavelin:status " + status_text("ready", nullptr),
        "tavelin:status " + status_text("working", nullptr),
        R"(tavelin:batch-progress {"id":4,"index":0,"total":2,"path":)" + quoted(in) + R"(,"ok":false,"error":)" +
            still.dump() + "}",
        R"(tavelin:batch-progress {"id":4,"index":1,"total":2,"path":)" + quoted(in) + R"(,"ok":false,"error":)" +
            still.dump() + "}",
        R"(tavelin:batch-done {"id":4,"done":0,"total":2,"cancelled":false})",
    };
    // The extra one is the ready status after batch-done, which is not in want and is checked on
    // its own below.
    ASSERT_TRUE(host.wait_for([&](auto& evs) { return evs.size() >= want.size() + 1; }, 60s));
    got.clear();
    for (const auto& e : host.events()) got.push_back(e.name + " " + e.payload);
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(got.back(), "tavelin:status " + status_text("ready", nullptr));
    // get_status now reports a null message as well, not only the events.
    EXPECT_EQ(call(*backend, "get_status").text, status_text("ready", nullptr))
        << "the message lasts only until the next request";
}

TEST(NoEngine, ReloadFindsTheEngineAndLosesItAgain) {
    if (!in_copy()) return run_in_copy();
    HeadlessHost host;
    const fs::path empty = host.root() / "empty-engine";
    no_ffmpeg_anywhere(empty);
    const fs::path tools = host.root() / "engine";
    fs::create_directories(tools);
    // Symlinks to the real ffmpeg and ffprobe give a directory where a Reload can find the engine
    // without copying the binaries.
    fs::create_symlink(ffmpeg_dir() / "ffmpeg", tools / "ffmpeg");
    fs::create_symlink(ffmpeg_dir() / "ffprobe", tools / "ffprobe");
    const fs::path in = host.root() / "tone.wav";
    make_tone(in, 1.0);

    auto [tx, rx] = make_channel<desktop::Cmd>();
    auto status = desktop::new_shared_status();
    // spawn takes the host, the receiving end, the shared status and the starting engine
    // directory; here it starts with the empty one.
    OwnWorker worker{tx, desktop::tavelin::spawn(host, std::move(rx), status, empty)};
    ASSERT_TRUE(worker.thread);
    // Commands run in order: probe 1 sees the engine from tools, probe 2 runs after switching back
    // to the empty directory.
    tx.send(desktop::cmd::Reload{tools});
    tx.send(desktop::cmd::Probe{in, 1});
    tx.send(desktop::cmd::Reload{empty});
    tx.send(desktop::cmd::Probe{in, 2});
    // Seven events: the initial ready, a loading and a ready status for each reload, and one probe
    // result after each reload.
    ASSERT_TRUE(host.wait_for([](auto& evs) { return evs.size() >= 7; }, 60s));
    const auto evs = host.events();
    EXPECT_EQ(evs[0].payload, status_text("ready", "Processing engine not installed yet"));
    EXPECT_EQ(evs[1].payload, status_text("loading", nullptr));
    EXPECT_EQ(evs[2].payload, status_text("ready", nullptr));
    EXPECT_EQ(evs[3].name, "tavelin:probed");
    EXPECT_NE(evs[3].payload.find("\"ok\":true"), std::string::npos) << evs[3].payload;
    EXPECT_EQ(evs[4].payload, status_text("loading", nullptr));
    EXPECT_EQ(evs[5].payload, status_text("ready", "Processing engine not installed yet"));
    EXPECT_NE(evs[6].payload.find(nlohmann::json(kStill).dump()), std::string::npos) << evs[6].payload;
    // The last reload also leaves the message in the shared status, not only in the emitted event.
    EXPECT_EQ(status->get().message, std::optional<std::string>("Processing engine not installed yet"));
}

TEST(NoEngine, ClosingTheChannelEndsTheWorkerWithoutAnEvent) {
    if (!in_copy()) return run_in_copy();
    HeadlessHost host;
    no_ffmpeg_anywhere(host.root() / "empty-engine");
    auto [tx, rx] = make_channel<desktop::Cmd>();
    auto status = desktop::new_shared_status();
    // The sender is moved in, so worker.tx is the only one left and replacing it below closes the
    // channel.
    OwnWorker worker{std::move(tx), desktop::tavelin::spawn(host, std::move(rx), status, host.root())};
    ASSERT_TRUE(worker.thread);
    ASSERT_TRUE(host.wait_event("tavelin:status", "ready", 60s));
    // A weak pointer watches the status without keeping it alive; once the test drops its own
    // reference, expiry shows the worker has released its copy.
    std::weak_ptr<desktop::Locked<desktop::Status>> watch = status;
    status.reset();
    // Assigning a default sender drops the only live sender, which closes the channel and ends the
    // worker.
    worker.tx = desktop::CmdSender();
    // The worker releases its reference to the status as it ends.
    for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(50ms);
    // The poll above waits at most 600 × 50 ms = 30 s.
    EXPECT_TRUE(watch.expired());
    worker.thread->join();
    // Only the start-up status was ever emitted: ending on a closed channel sends no event.
    EXPECT_EQ(host.events().size(), 1u);
}

}  // namespace
}  // namespace tavelin::test
