// The telemetry thread against real HTTP servers on 127.0.0.1: batching, the exact body, retention,
// the queue file across runs, opt-out and the install id.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "telemetry_env.hpp"

namespace tavelin::test {
namespace {

using telemetry::Event;
using telemetry::msg::SetEnabled;
using telemetry::msg::Track;
using namespace std::chrono_literals;

// A valid 32-digit hex install id written ahead of the run, so the uploaded body can be matched
// exactly.
const std::string kId = "00112233445566778899aabbccddeeff";

// Both bounds are inclusive: track_n(t, 1, 19) tracks 19 events, e1 to e19.
void track_n(const telemetry::Telemetry& t, int from, int to) {
    for (int i = from; i <= to; ++i) t.track("e" + std::to_string(i));
}

// Returns the e member of each uploaded event, in body order.
std::vector<std::string> event_names(const std::string& body) {
    std::vector<std::string> out;
    const auto batch = nlohmann::json::parse(body);
    for (const auto& e : batch["events"]) out.push_back(e["e"]);
    return out;
}

// With fewer than 20 events, the one upload happens at close and carries all five events,
// app_close included.
TEST(TelemetryUpload, BodyBytesMemberOrderAndHeaders) {
    TempDir dir;
    write_file(dir / "telemetry-id", kId);
    HttpRecorder server(204);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        run.handle.track("app_open");
        // send with a Track is how an event gets a d value; track takes only a name.
        run.handle.send(Track{Event{"batch_run", 3.0}});
        run.handle.send(Track{Event{"odd \"name\"", std::numeric_limits<double>::quiet_NaN()}});
        run.handle.send(Track{Event{"inf", std::numeric_limits<double>::infinity()}});
        run.close_and_wait();
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/telemetry");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    // NaN and infinity are both sent as null; app_close's d can be any number. In the regex, \\"
    // matches the backslash and quote of the escaped name.
    const std::regex expected(
        R"(\{"app":"tavelin","events":\[\{"e":"app_open"\},\{"d":3\.0,"e":"batch_run"\},)"
        R"(\{"d":null,"e":"odd \\"name\\""\},\{"d":null,"e":"inf"\},\{"d":[0-9.e+-]+,"e":"app_close"\}\],)"
        R"("installId":"00112233445566778899aabbccddeeff","os":"linux","version":"1\.2\.3"\})");
    EXPECT_TRUE(std::regex_match(reqs[0].body, expected)) << reqs[0].body;
    // Delivered: nothing is spilled.
    EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

// The default batch age is an hour, so 19 events sit in the buffer; the 1.5 s sleep gives a wrong
// early upload time to show. The 20th event sends all 20 at once, in order.
TEST(TelemetryUpload, TwentiethEventSendsAtOnce) {
    TempDir dir;
    HttpRecorder server(204);
    TelemetryRun run(dir.path(), server.base_url(), true);
    track_n(run.handle, 1, 19);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.requests().size(), 0u) << "19 events wait for the batch age";
    track_n(run.handle, 20, 20);
    ASSERT_TRUE(server.wait_for(1));
    const auto names = event_names(server.requests()[0].body);
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "e1");
    EXPECT_EQ(names.back(), "e20");
}

// Batch age 2 s and receive timeout 200 ms. The start time is taken before the run starts, so the
// single event must not arrive earlier than 2 s.
TEST(TelemetryUpload, OldBufferIsSentAfterTheBatchAge) {
    TempDir dir;
    HttpRecorder server(204);
    const auto started = std::chrono::steady_clock::now();
    TelemetryRun run(dir.path(), server.base_url(), true, 2s, 200ms);
    run.handle.track("lonely");
    ASSERT_TRUE(server.wait_for(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(event_names(server.requests()[0].body), std::vector<std::string>{"lonely"});
}

// The status line and header fields settle an upload: a 2xx whose body then breaks off or stalls has
// delivered its events, which are neither kept to be sent twice nor hold the close for the time-out.
TEST(TelemetryUpload, SuccessIsSettledAtTheResponseHeadWhateverTheBodyDoes) {
    for (const auto mode : {HttpRecorder::Mode::BodyBreaks, HttpRecorder::Mode::BodyStalls}) {
        SCOPED_TRACE(mode == HttpRecorder::Mode::BodyBreaks ? "body breaks off" : "body stalls");
        TempDir dir;
        HttpRecorder server(200, mode);
        {
            TelemetryRun run(dir.path(), server.base_url(), true);
            run.handle.track("a");
            run.close_and_wait();
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(event_names(server.requests()[0].body), (std::vector<std::string>{"a", "app_close"}));
        EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl")) << "delivered events are not spilled for a resend";
    }
    // The same broken body after a failure status still counts as a failure.
    TempDir dir;
    // The same broken body after a 503 leaves both events unsent, so both are spilled: "a" and
    // app_close.
    HttpRecorder refusing(503, HttpRecorder::Mode::BodyBreaks);
    {
        TelemetryRun run(dir.path(), refusing.base_url(), true);
        run.handle.track("a");
        run.close_and_wait();
    }
    EXPECT_EQ(lines_of(read_file(dir / "telemetry-queue.jsonl")).size(), 2u);
}

// 650 events against a failing server. The buffer keeps the newest 500, e151 to e650; app_close
// makes 501, and the last trim drops e151. That leaves e152 to e650 (499 lines) plus app_close.
TEST(TelemetryUpload, FailedUploadsKeepTheNewest500AndSpillThemAtClose) {
    TempDir dir;
    HttpRecorder server(500);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        track_n(run.handle, 1, 650);
        run.close_and_wait();
    }
    EXPECT_GT(server.requests().size(), 1u) << "with 20 or more buffered, every message retries";
    // A body holds at most 501 events: the 500 kept plus the one just added, before trimming.
    for (const auto& r : server.requests()) EXPECT_LE(event_names(r.body).size(), 501u);
    const auto lines = lines_of(read_file(dir / "telemetry-queue.jsonl"));
    ASSERT_EQ(lines.size(), 500u);
    // app_close joined the newest 500 before the last failed flush trimmed the oldest.
    EXPECT_EQ(lines.front(), R"({"e":"e152"})");
    EXPECT_EQ(lines[498], R"({"e":"e650"})");
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\{"e":"app_close","d":[0-9.e+-]+\})"))) << lines.back();
}

// 499 events plus app_close make exactly 500, so nothing is trimmed and e1 stays first.
TEST(TelemetryUpload, UnderTheLimitEverythingIsKept) {
    TempDir dir;
    HttpRecorder server(500);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        track_n(run.handle, 1, 499);
        run.close_and_wait();
    }
    const auto lines = lines_of(read_file(dir / "telemetry-queue.jsonl"));
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), R"({"e":"e1"})");
}

// The first run's connection is dropped, so its three events are spilled. The second run sends the
// queued events ahead of its own, then removes the file after the upload succeeds.
TEST(TelemetryUpload, DroppedConnectionSpillsAndTheNextRunSendsAndRemovesTheQueue) {
    TempDir dir;
    {
        HttpRecorder dropper(0, HttpRecorder::Mode::Drop);
        TelemetryRun run(dir.path(), dropper.base_url(), true);
        run.handle.track("a");
        run.handle.send(Track{Event{"batch_run", 2.0}});
        run.close_and_wait();
        EXPECT_GE(dropper.connections(), 1);
    }
    const auto spilled = lines_of(read_file(dir / "telemetry-queue.jsonl"));
    ASSERT_EQ(spilled.size(), 3u);
    EXPECT_EQ(spilled[0], R"({"e":"a"})");
    EXPECT_EQ(spilled[1], R"({"e":"batch_run","d":2.0})");
    EXPECT_EQ(spilled[2].rfind(R"({"e":"app_close","d":)", 0), 0u);

    HttpRecorder server(204);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        run.handle.track("b");
        // The file is read and removed at start, before any upload.
        for (int i = 0; i < 200 && fs::exists(dir / "telemetry-queue.jsonl"); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
        run.close_and_wait();
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const auto names = event_names(server.requests()[0].body);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "batch_run", "app_close", "b", "app_close"}));
    EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

// The file has a CRLF line, an empty line, non-JSON, the array form, a duplicate e, and an extra
// member with a null d. Its last line has no newline but is still read.
TEST(TelemetryUpload, QueueFileLinesThatDoNotParseAreSkipped) {
    TempDir dir;
    write_file(dir / "telemetry-queue.jsonl",
               "{\"e\":\"one\"}\r\n\nnot "
               "json\n[\"two\",2]\n{\"e\":\"x\",\"e\":\"y\"}\n{\"e\":\"three\",\"d\":null,\"extra\":1}");
    HttpRecorder server(204);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        run.close_and_wait();
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const auto body = nlohmann::json::parse(server.requests()[0].body);
    // Three lines parse, plus app_close; the duplicate-e line is dropped.
    ASSERT_EQ(body["events"].size(), 4u);
    EXPECT_EQ(body["events"][0].dump(), R"({"e":"one"})");
    EXPECT_EQ(body["events"][1].dump(), R"({"d":2.0,"e":"two"})");
    EXPECT_EQ(body["events"][2].dump(), R"({"e":"three"})");
    EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

// Disabled at start: the queue file is removed without being sent, tracks are ignored, and not
// even app_close goes out.
TEST(TelemetryOptOut, StartedDisabledRemovesTheQueueUnreadAndSendsNothing) {
    TempDir dir;
    write_file(dir / "telemetry-queue.jsonl", "{\"e\":\"old\"}\n");
    HttpRecorder server(204);
    {
        TelemetryRun run(dir.path(), server.base_url(), false);
        run.handle.track("app_open");
        track_n(run.handle, 1, 25);
        run.close_and_wait();
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

// Switching off discards the seven buffered events. The queue file written while off is removed by
// the second SetEnabled{false}. 23 events tracked while off would pass the 20-event trigger, yet
// send nothing.
TEST(TelemetryOptOut, SwitchingOffDropsBufferAndQueueFileAndOnAgainCounts) {
    TempDir dir;
    HttpRecorder server(204);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        track_n(run.handle, 1, 7);
        run.handle.send(SetEnabled{false});
        // The running thread removes a queue file when switched off.
        std::this_thread::sleep_for(300ms);
        write_file(dir / "telemetry-queue.jsonl", "{\"e\":\"stale\"}\n");
        run.handle.send(SetEnabled{false});
        track_n(run.handle, 8, 30);
        for (int i = 0; i < 200 && fs::exists(dir / "telemetry-queue.jsonl"); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
        EXPECT_EQ(server.requests().size(), 0u);
        run.handle.send(SetEnabled{true});
        run.handle.track("after");
        run.close_and_wait();
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(event_names(server.requests()[0].body), (std::vector<std::string>{"after", "app_close"}));
}

// Off at close: no app_close is sent, and nothing is spilled even though the server would refuse.
TEST(TelemetryOptOut, ClosedWhileOffRecordsNothing) {
    TempDir dir;
    HttpRecorder server(500);
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        track_n(run.handle, 1, 3);
        run.handle.send(SetEnabled{false});
        run.close_and_wait();
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

struct BaseCase {
    const char* name;
    std::string base;
};

// 21 events pass the 20-event trigger, yet no upload can be made, so all 21 plus app_close are
// spilled: 22 lines.
TEST(TelemetryTransport, BasesThatCannotBeUsedKeepEventsBuffered) {
    // Empty (not a URL), plain http to a host that is not this machine, another scheme.
    for (const BaseCase& c : {BaseCase{"empty", ""}, BaseCase{"plain http elsewhere", "http://192.0.2.1:9"},
                              BaseCase{"ftp", "ftp://127.0.0.1:9"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            TelemetryRun run(dir.path(), c.base, true);
            track_n(run.handle, 1, 21);
            run.close_and_wait();
        }
        EXPECT_EQ(lines_of(read_file(dir / "telemetry-queue.jsonl")).size(), 22u);
    }
}

// A file of 16 or 32 hex digits is used trimmed and lower-cased, and left unchanged on disk. A
// short, non-hex or missing id is replaced by a fresh 32-digit id, which is also written to the
// file.
TEST(TelemetryInstallId, FileRules) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::optional<std::string> used;  // none: a fresh id replaces the file
    };
    const std::vector<Case> cases = {
        {"upper case with white space", "  0123456789ABCDEF\n", "0123456789abcdef"},
        {"exactly 32 digits", kId, kId},
        {"15 digits", "0123456789abcde", std::nullopt},
        {"one character not hex", "0123456789abcdefghij", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder is two levels deep and only created when a file is planted, so for "no file"
        // the run itself must create the path to write the id.
        const fs::path cfg = dir / "nested" / "config";
        if (c.file) {
            fs::create_directories(cfg);
            write_file(cfg / "telemetry-id", *c.file);
        }
        HttpRecorder server(204);
        {
            TelemetryRun run(cfg, server.base_url(), true);
            run.close_and_wait();
        }
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string id = nlohmann::json::parse(server.requests()[0].body)["installId"];
        const std::string on_disk = read_file(cfg / "telemetry-id");
        if (c.used) {
            EXPECT_EQ(id, *c.used);
            EXPECT_EQ(on_disk, *c.file) << "a valid id file is left as it is";
        } else {
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
            EXPECT_EQ(on_disk, id);
        }
    }
}

// Scans each thread's comm under /proc/self/task, dropping its trailing newline.
bool thread_named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_file(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

TEST(TelemetryHandle, OneThreadNamedTelemetry) {
    TempDir dir;
    HttpRecorder server(204);
    EXPECT_FALSE(thread_named("telemetry"));
    {
        TelemetryRun run(dir.path(), server.base_url(), true);
        bool seen = false;
        // Polls for up to 200 × 10 ms = 2 s.
        for (int i = 0; i < 200 && !(seen = thread_named("telemetry")); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(seen);
        run.close_and_wait();
    }
}

// Once the thread has ended, send returns false. The loop allows up to 2 s for that to take
// effect. A default-constructed handle also refuses.
TEST(TelemetryHandle, SendsAfterTheThreadEndedFailQuietly) {
    TempDir dir;
    HttpRecorder server(204);
    TelemetryRun run(dir.path(), server.base_url(), false);
    run.close_and_wait();
    for (int i = 0; i < 100 && run.handle.send(Track{Event{"late", std::nullopt}}); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(run.handle.send(Track{Event{"late", std::nullopt}}));
    run.handle.track("late");  // no effect, no error
    telemetry::Telemetry never_started;
    EXPECT_FALSE(never_started.send(SetEnabled{true}));
}

}  // namespace
}  // namespace tavelin::test
