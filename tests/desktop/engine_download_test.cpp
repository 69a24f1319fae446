// The engine download task against real local servers: resume rules, failures and their texts, pause,
// progress pacing, the transport rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine_files/engine_download.hpp"
#include "fixtures.hpp"
#include "http_servers.hpp"
#include "waiting.hpp"

namespace tavelin::test {
namespace {

using desktop::models::DownloadPlan;
using desktop::models::EngineFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A small table in the shape of the real one: a licence text, an executable, a library.
constexpr std::array<EngineFile, 3> kSmallTable{{
    {"LICENSE-ffmpeg.txt", 7'651},
    {"ffmpeg", 50'000},
    {"libavutil.59.dylib", 30'000},
}};
// Sum of the three table sizes, 87,651 bytes. plan() passes it as the total, so a finished
// download reports progress(87651) against this same figure.
constexpr std::uint64_t kSmallTotal = 7'651 + 50'000 + 30'000;

// Builds each file's contents keyed by its table name, from its table size and a seed that differs
// per file (1, 2 and 3 in table order). Tests take a copy per fixture and may edit it before
// serving.
std::map<std::string, std::string> small_files() {
    std::map<std::string, std::string> files;
    unsigned seed = 1;
    for (const auto& f : kSmallTable) files[std::string(f.name)] = pattern_bytes(f.size, seed++);
    return files;
}

// One event as the emitter handed it over, stamped with the steady-clock time of recording; the
// pacing test measures the gaps between these stamps.
struct Emitted {
    std::string event;
    std::string payload;
    Clock::time_point at;
};

// Collects the task's events. The pause-stall test runs the task on another thread through
// std::async, so every read and write goes through the mutex.
class EventLog {
public:
    // The returned function captures this, so the log must outlive every plan holding it. The
    // event name is copied into a string because the view need not outlive the call.
    desktop::models::EmitFn emitter() {
        return [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload), Clock::now()});
        };
    }
    // Returns a copy taken under the lock, so a test can walk it while the task is still emitting.
    std::vector<Emitted> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Joins event and payload with one space, the form that progress() and the expected error
    // strings are written in.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e.event + " " + e.payload);
        return out;
    }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

// Compares file contents without printing the bytes.
::testing::AssertionResult holds_bytes(const fs::path& p, const std::string& expected) {
    // On a mismatch, std::mismatch over both full ranges gives the first differing offset. When
    // one content is a prefix of the other, that offset is the shorter length: a 1,000-byte file
    // matching the first 1,000 expected bytes reports byte 1000.
    const std::string got = read_file(p);
    if (got == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << p.filename() << " holds " << got.size() << " bytes, expected "
                                         << expected.size() << ", first difference at byte "
                                         << (diff.first - got.begin());
}

// Creates the parent folders first so a test can plant a .part or a finished file before the task
// has made the install directory. The temporary stream writes and closes at the end of the
// statement.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The Content-Range line of a 206 that runs from `from` to the end of a file of `size` bytes.
std::string content_range(std::size_t from, std::size_t size) {
    // Needs a nonzero size, since the last byte is size - 1. Example: from 1000 with size 7651
    // gives "Content-Range: bytes 1000-7650/7651".
    return "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// Everything after the last slash. With no slash, rfind gives npos, npos + 1 wraps to 0, and the
// whole path is returned.
std::string file_name_of(const RawRequest& req) { return req.path.substr(req.path.rfind('/') + 1); }

// Builds the expected line with the task's own progress_payload, so tests never spell out its
// JSON. The total defaults to the small table's.
std::string progress(std::uint64_t received, std::uint64_t total = kSmallTotal) {
    return "model:progress " + desktop::models::progress_payload(received, total);
}

// Each test gets a fresh temporary directory, event log, cancel flag, counters and copy of the
// file contents. The install directory is nested three levels down and exists only once something
// creates it.
class EngineDownload : public ::testing::Test {
protected:
    // The base gets "/models/tavelin" appended, matching the prefix the servers publish under. The
    // cancel pointer is shared, so setting it in the test is seen by the running task through the
    // plan's copy.
    DownloadPlan plan(const std::string& base) {
        DownloadPlan p;
        p.dir = dir;
        p.base_url = base + "/models/tavelin";
        p.files = kSmallTable;
        p.total = kSmallTotal;
        p.emit = log.emitter();
        p.cancel = cancel;
        return p;
    }

    // The whole task, as the command layer runs it.
    void run_task(const DownloadPlan& p) {
        // The first callback counts as a slot release and the second as a reload. The tests expect
        // one release at the end of every run, whatever the outcome, and a reload only after a run
        // that ends with done.
        desktop::models::run_download_task(dir, p, {[this] { ++slot_releases; }, [this] { ++reloads; }});
    }

    TempDir tmp;
    // Built from tmp, so tmp must stay declared above it: members are initialised in declaration
    // order.
    fs::path dir = tmp.path() / "config" / "models" / "tavelin";
    EventLog log;
    // Shared with each plan; the pause tests set it while the task runs and clear it before the
    // next run.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    int slot_releases = 0;
    int reloads = 0;
    // A per-test copy that tests erase from or resize before starting a server, so what is served
    // can differ from the table sizes.
    std::map<std::string, std::string> files = small_files();
};

// A fresh run must make three plain requests (no Range) in table order. It emits a single progress
// line at the full total and then done, leaves no .part behind, and sets permission bits only on
// the ffmpeg tool.
TEST_F(EngineDownload, FreshDownloadFetchesEveryFileInOrderAndMarksOnlyTheToolsExecutable) {
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    run_task(plan(server.url()));

    EXPECT_EQ(log.lines(), (std::vector<std::string>{progress(kSmallTotal), "model:done {}"}));
    EXPECT_EQ(slot_releases, 1);
    EXPECT_EQ(reloads, 1);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].path, "/models/tavelin/" + std::string(kSmallTable[i].name));
        EXPECT_FALSE(seen[i].range.has_value());
    }
    for (const auto& f : kSmallTable) {
        EXPECT_TRUE(holds_bytes(dir / f.name, files[std::string(f.name)])) << f.name;
        EXPECT_FALSE(fs::exists(dir / (std::string(f.name) + ".part"))) << f.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "ffmpeg").c_str(), &st), 0);
    // The whole permission field must be exactly 0755, not just have execute bits added to
    // whatever the default was.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir / "libavutil.59.dylib").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "a library keeps the default bits";
}

// With 1,000 bytes already in the licence's .part, the first request must ask for "bytes=1000-",
// and the finished file must equal the served contents.
TEST_F(EngineDownload, PartialFileResumesWithRangeAndAppendsA206) {
    const std::string licence = files["LICENSE-ffmpeg.txt"];
    write_file(dir / "LICENSE-ffmpeg.txt.part", licence.substr(0, 1000));
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].range, "bytes=1000-");
    EXPECT_TRUE(holds_bytes(dir / "LICENSE-ffmpeg.txt", licence));
}

// RawReply with no status line set is answered in full. The task still sends its Range request,
// but the finished file must hold none of the stale 'Z' bytes.
TEST_F(EngineDownload, ServerIgnoringRangeRewritesThePartialFromTheStart) {
    // Stale bytes that must not survive: a 200 answer carries the whole file.
    write_file(dir / "LICENSE-ffmpeg.txt.part", std::string(1000, 'Z'));
    RawHttpServer server([&](const RawRequest& req) {
        RawReply reply;
        reply.body = files[req.path.substr(req.path.rfind('/') + 1)];
        return reply;
    });

    ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=1000-");
    EXPECT_TRUE(holds_bytes(dir / "LICENSE-ffmpeg.txt", files["LICENSE-ffmpeg.txt"]));
}

// A .part of exactly the file size (7,651) or longer (9,000) must be discarded: the first request
// carries no Range. Each pass clears the directory so the two sizes do not share state.
TEST_F(EngineDownload, PartialFileAsLongAsTheFileOrLongerIsDeletedAndFetchedWhole) {
    for (const size_t stale : {size_t{7'651}, size_t{9'000}}) {
        SCOPED_TRACE(stale);
        fs::remove_all(dir);
        write_file(dir / "LICENSE-ffmpeg.txt.part", std::string(stale, 'Z'));
        LocalHttpServer server;
        server.serve_files("/models/tavelin", files);
        server.start();

        ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

        EXPECT_FALSE(server.requests().at(0).range.has_value());
        EXPECT_TRUE(holds_bytes(dir / "LICENSE-ffmpeg.txt", files["LICENSE-ffmpeg.txt"]));
    }
}

// With ffmpeg missing from the server, the task must stop at its 404 with this exact text. The
// slot is released without a reload, no ffmpeg.part is created, the licence is kept, and the
// library is never requested.
TEST_F(EngineDownload, NotFoundNamesTheFileCreatesNoPartialAndStopsTheTask) {
    files.erase("ffmpeg");
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    run_task(plan(server.url()));

    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{R"(model:error {"message":"downloading ffmpeg: HTTP status 404 Not Found"})"}));
    EXPECT_EQ(slot_releases, 1);
    EXPECT_EQ(reloads, 0);
    EXPECT_FALSE(fs::exists(dir / "ffmpeg.part"));
    EXPECT_TRUE(fs::exists(dir / "LICENSE-ffmpeg.txt")) << "files before the failure stay";
    EXPECT_EQ(server.requests().size(), 2u) << "files after the failure are not attempted";
}

// Checks that bytes from a cut-off body are kept as the .part and that the next run resumes from
// them.
TEST_F(EngineDownload, BodyBreakingOffKeepsItsBytesAndTheNextRunResumesFromThem) {
    const std::string& whole = files["ffmpeg"];
    std::atomic<bool> break_off{true};
    // Answers Range requests with a 206 from the asked offset. The first ffmpeg request is cut
    // off: it declares the full length but sends only 20,000 bytes.
    RawHttpServer server([&](const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        std::string body = files[name];
        if (const auto range = req.header("range")) {
            // substr(6) skips "bytes=" and stoul stops at the '-', so "bytes=20000-" yields 20000.
            const size_t from = std::stoul(range->substr(6));
            reply.status_line = "HTTP/1.1 206 Partial Content";
            reply.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            body = body.substr(from);
        }
        // exchange(false) returns true only once, so only the first ffmpeg request breaks off and
        // the resumed one is whole.
        if (name == "ffmpeg" && break_off.exchange(false)) {
            reply.declared_length = body.size();
            body.resize(20'000);
        }
        reply.body = std::move(body);
        return reply;
    });

    // The first run must end with an interrupted error naming ffmpeg and keep exactly the 20,000
    // bytes received.
    run_task(plan(server.url()));
    const auto first = log.lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(R"(model:error {"message":"ffmpeg interrupted: )")) << first[0];
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg.part", whole.substr(0, 20'000)));

    // The log keeps the first run's error, so the second run adds two lines for three in total.
    // Its first request for ffmpeg comes after the licence request of the first run and the broken
    // ffmpeg one.
    run_task(plan(server.url()));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], progress(kSmallTotal));
    EXPECT_EQ(lines[2], "model:done {}");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);  // licence, ffmpeg broken, ffmpeg resumed, library
    EXPECT_EQ(seen[2].path, "/models/tavelin/ffmpeg");
    EXPECT_EQ(seen[2].header("range"), "bytes=20000-");
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg", whole));
}

// A 49,000-byte ffmpeg against a table size of 50,000 must fail with the retry hint, keep the
// 49,000 bytes as the .part, and leave no finished file.
TEST_F(EngineDownload, BodyShorterThanTheTableSizeIsRefusedWithTheRetryHint) {
    files["ffmpeg"].resize(49'000);
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    run_task(plan(server.url()));

    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "model:error {\"message\":\"ffmpeg: got 49000 bytes, expected 50000 \u2014 will "
                               "resume on retry\"}"}));
    EXPECT_EQ(fs::file_size(dir / "ffmpeg.part"), 49'000u);
    EXPECT_FALSE(fs::exists(dir / "ffmpeg"));
}

// Checks that a pause mid-file keeps the bytes written so far and that the next run skips the
// finished licence and resumes ffmpeg with a Range.
TEST_F(EngineDownload, PauseMidFileKeepsTheBytesAndTheNextRunSkipsCompleteFiles) {
    const std::string& whole = files["ffmpeg"];
    std::atomic<int> ffmpeg_requests{0};
    RawHttpServer server([&](const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        reply.body = files[name];
        if (const auto range = req.header("range")) {
            const size_t from = std::stoul(range->substr(6));
            reply.status_line = "HTTP/1.1 206 Partial Content";
            reply.headers.push_back(content_range(from, reply.body.size()));
            reply.body = reply.body.substr(from);
        }
        // The post-increment makes the test true only for the first ffmpeg request, so the resumed
        // request streams without a pause.
        if (name == "ffmpeg" && ffmpeg_requests++ == 0) {
            // Pause once the first 16,000 bytes are on disk; the rest then arrives as more chunks.
            reply.midway_at = 16'000;
            // Runs on the server side partway through the body. It waits until the task has
            // written 16,000 bytes, then sets the cancel flag.
            reply.midway = [&] {
                const auto deadline = Clock::now() + 30s;
                std::error_code ec;
                const auto on_disk = [&] {
                    // The error_code form returns an error instead of throwing while the .part
                    // does not exist yet; that case counts as 0 bytes.
                    const auto n = fs::file_size(dir / "ffmpeg.part", ec);
                    return ec ? 0 : n;
                };
                while (on_disk() < 16'000 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
                cancel->store(true);
            };
        }
        return reply;
    });

    run_task(plan(server.url()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{R"(model:error {"message":"download cancelled"})"}));
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg.part", whole.substr(0, 16'000)));
    EXPECT_EQ(slot_releases, 1);

    // Cleared before the second run, since the flag is shared and would otherwise cancel it at
    // once.
    cancel->store(false);
    run_task(plan(server.url()));
    const auto seen = server.requests();
    // Four requests over both runs: licence, paused ffmpeg, resumed ffmpeg, library.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].path, "/models/tavelin/ffmpeg") << "the complete licence is not fetched again";
    EXPECT_EQ(seen[2].header("range"), "bytes=16000-");
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg", whole));
    EXPECT_EQ(log.lines().back(), "model:done {}");
}

// Checks that progress events are spaced by the reporting interval, that they count completed
// files, and that a final event at the total always follows.
TEST_F(EngineDownload, ProgressEventsComeAtMostEvery200MillisecondsAndCountCompletedFiles) {
    RawHttpServer server([&](const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        reply.body = files[name];
        if (name == "ffmpeg") {
            // Streaming ffmpeg slowly makes it span several reporting intervals; the licence and
            // library arrive at once.
            reply.piece = 1'000;  // 50 pieces over about 1.5 s
            reply.gap = 30ms;
        }
        return reply;
    });

    const auto started = Clock::now();
    ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));
    const auto elapsed = Clock::now() - started;

    const auto events = log.all();
    ASSERT_GE(events.size(), 3u) << "a file that streams for over a second reports along the way";
    const auto& last = events.back();
    EXPECT_EQ(last.event + " " + last.payload, progress(kSmallTotal));
    std::uint64_t previous = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].event, "model:progress");
        // Skips a fixed 12-character prefix ahead of the received count; stoull stops at the
        // following comma.
        const auto received = std::stoull(events[i].payload.substr(12));
        // Every event before the last comes while ffmpeg streams, so the 7,651 licence bytes are
        // already counted and at most ffmpeg's 50,000 more.
        EXPECT_GT(received, 7'651u) << "the completed licence counts";
        EXPECT_LE(received, 7'651u + 50'000u);
        EXPECT_GT(received, previous);
        EXPECT_TRUE(events[i].payload.ends_with(",\"total\":" + std::to_string(kSmallTotal) + "}"));
        previous = received;
        // The task spaces its events by 200 ms of its own clock; the stamps here come a moment later,
        // by however long a loaded machine keeps the thread from the recorder.
        if (i > 0) {
            EXPECT_GE(events[i].at - events[i - 1].at, 150ms) << "event " << i;
        }
    }
    // Duration division gives a whole count. For example, 1.6 s elapsed allows 1600 / 200 + 1 = 9
    // events before the final one.
    EXPECT_LE(static_cast<long>(events.size() - 1), elapsed / 200ms + 1);
}

// With every file already present at its table size, the task must send no request and still emit
// the full progress line, done, and one reload.
TEST_F(EngineDownload, AllFilesCompleteSendsNoRequest) {
    for (const auto& [name, body] : files) write_file(dir / name, body);
    LocalHttpServer server;
    server.start();

    run_task(plan(server.url()));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{progress(kSmallTotal), "model:done {}"}));
    EXPECT_EQ(reloads, 1);
}

// A finished file of the wrong size (123 bytes) must be fetched whole and replaced, not extended
// with a Range request.
TEST_F(EngineDownload, FileUnderItsNameWithTheWrongSizeIsFetchedAgainAndReplaced) {
    write_file(dir / "ffmpeg", std::string(123, 'Z'));
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[1].range.has_value()) << "a wrong-sized file is never resumed from";
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg", files["ffmpeg"]));
}

TEST_F(EngineDownload, UnreachableServerNamesTheFile) {
    // Nothing listens on a port once its server is gone.
    std::string dead_url;
    {
        // The server exists only inside this block, so its URL points at a port that stopped
        // listening when the block ended.
        RawHttpServer gone([](const RawRequest&) { return RawReply{}; });
        dead_url = gone.url();
    }
    // The failure must name the first file and leave no .part.
    run_task(plan(dead_url));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"(model:error {"message":"downloading LICENSE-ffmpeg.txt: )")) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt.part"));
}

// The safe form: the engine's executables come only over verified https, or from this machine.
TEST_F(EngineDownload, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
    // Covers plain http to another host, a non-http scheme to loopback, and an http host that
    // merely begins with 127.0.0.1. Each must be refused with the address in the message, with no
    // event and nothing written.
    for (const std::string base : {"http://example.com", "ftp://127.0.0.1", "http://127.0.0.1.example.com"}) {
        SCOPED_TRACE(base);
        EventLog events;
        auto p = plan(base);
        p.emit = events.emitter();
        const auto started = Clock::now();
        const auto r = desktop::models::download_engine(p);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with("engine download address: ")) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(base), std::string::npos);
        // The five-second bound requires the refusal to come before any connection attempt or name
        // lookup.
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_TRUE(events.all().empty());
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

// A redirect from a loopback server to plain http elsewhere must be refused after the one request,
// before any partial file exists.
TEST_F(EngineDownload, RedirectToPlainHttpElsewhereIsRefused) {
    RawHttpServer server([](const RawRequest&) {
        RawReply reply;
        reply.status_line = "HTTP/1.1 302 Found";
        reply.headers.push_back("Location: http://example.com/models/tavelin/LICENSE-ffmpeg.txt");
        return reply;
    });
    const auto r = desktop::models::download_engine(plan(server.url()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("downloading LICENSE-ffmpeg.txt: refusing plain http"))
        << r.error().to_string();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt.part"));
}

// A loopback redirect must be followed, and the Range for the 1,000-byte partial must reach the
// redirect target.
TEST_F(EngineDownload, RedirectOnThisMachineIsFollowedWithTheRangeKept) {
    const std::string licence = files["LICENSE-ffmpeg.txt"];
    write_file(dir / "LICENSE-ffmpeg.txt.part", licence.substr(0, 1000));
    LocalHttpServer target;
    target.serve_files("/store", files);
    target.start();
    RawHttpServer server([&](const RawRequest& req) {
        RawReply reply;
        reply.status_line = "HTTP/1.1 301 Moved Permanently";
        reply.headers.push_back("Location: " + target.url() + "/store" + req.path.substr(req.path.rfind('/')));
        reply.body = "moved";
        return reply;
    });

    ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

    EXPECT_EQ(target.requests().at(0).range, "bytes=1000-");
    EXPECT_TRUE(holds_bytes(dir / "LICENSE-ffmpeg.txt", licence));
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg", files["ffmpeg"]));
}

// Checks that the install location is resolved before any download. A resolution error is passed
// through as it stands; a path under a regular file fails with the system's "Not a directory".
// Both runs release the slot and never reload.
TEST_F(EngineDownload, InstallDirectoryThatCannotBeResolvedOrCreatedEndsTheTask) {
    desktop::models::run_download_task(Error("cannot resolve the app config directory"), plan("http://127.0.0.1:1"),
                                       {[this] { ++slot_releases; }, [this] { ++reloads; }});
    // A regular file named blocker makes creating blocker/tavelin fail.
    write_file(tmp.path() / "blocker", "a file where a folder should be");
    auto p = plan("http://127.0.0.1:1");
    desktop::models::run_download_task(tmp.path() / "blocker" / "tavelin", p,
                                       {[this] { ++slot_releases; }, [this] { ++reloads; }});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{R"(model:error {"message":"cannot resolve the app config directory"})",
                                        R"(model:error {"message":"Not a directory"})"}));
    EXPECT_EQ(slot_releases, 2);
    EXPECT_EQ(reloads, 0);
}

// A 206 is appended only when it continues the partial file; any other answer to the Range request
// is thrown away and the file fetched again from its start, so lengths that happen to add up can never
// install a spliced file (for the tools: one that would then be made executable and run).
TEST_F(EngineDownload, ResumedAnswerThatDoesNotContinueThePartialFileRestartsTheFileFromZero) {
    // One shape of reply to a Range request for a 1,000-byte partial.
    struct Case {
        const char* name;
        std::size_t from;                  // where the 206's bytes really start
        std::optional<std::string> range;  // its Content-Range value; none: the field is left out
    };
    // Runs every case for the licence text and for the ffmpeg tool.
    for (const std::string file : {"LICENSE-ffmpeg.txt", "ffmpeg"}) {
        const std::string& whole = files[file];
        const std::size_t n = whole.size();
        // Only "continuing the partial file" both starts at byte 1000 and declares that start. For
        // the licence (n = 7651), "from elsewhere" sends bytes 500 to 7150 under "bytes
        // 500-7150/7651".
        const std::vector<Case> cases = {
            {"from the start", 0, "bytes 0-" + std::to_string(n - 1001) + "/" + std::to_string(n)},
            {"from elsewhere", 500, "bytes 500-" + std::to_string(n - 501) + "/" + std::to_string(n)},
            {"continuing the partial file", 1000, "bytes 1000-" + std::to_string(n - 1) + "/" + std::to_string(n)},
            {"no Content-Range", 0, std::nullopt},
            {"another unit", 0, "items 1000-" + std::to_string(n - 1) + "/" + std::to_string(n)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(file + ": " + c.name);
            fs::remove_all(dir);
            // The directory is cleared first so each case starts from the same 1,000-byte partial
            // and no finished file.
            write_file(dir / (file + ".part"), whole.substr(0, 1000));
            // The handler captures c, file and whole by reference; they outlive the server, which
            // is destroyed at the end of each pass.
            RawHttpServer server([&](const RawRequest& req) {
                RawReply reply;
                reply.body = files[file_name_of(req)];
                // Only a Range request for the file under test gets the shaped 206. The other
                // files, and the repeat request without Range, get the whole body with the default
                // status.
                if (req.header("range") && file_name_of(req) == file) {
                    // As many bytes as the partial file lacks, so the lengths add up.
                    reply.status_line = "HTTP/1.1 206 Partial Content";
                    if (c.range) reply.headers.push_back("Content-Range: " + *c.range);
                    // Always n - 1000 bytes, so partial plus answer equals the table size however
                    // wrong the start is.
                    reply.body = reply.body.substr(c.from, n - 1000);
                }
                return reply;
            });

            ASSERT_TRUE(desktop::models::download_engine(plan(server.url())));

            const auto seen = server.requests();
            std::vector<std::optional<std::string>> ranges_for_file;
            // Keeps the Range header, or its absence, of each request for the file under test, in
            // order.
            for (const auto& r : seen)
                if (file_name_of(r) == file) ranges_for_file.push_back(r.header("range"));
            EXPECT_TRUE(holds_bytes(dir / file, whole));
            EXPECT_FALSE(fs::exists(dir / (file + ".part")));
            // The one case that continues the partial file must be appended after a single
            // request; each other case needs a second request without Range.
            if (c.from == 1000) {
                EXPECT_EQ(ranges_for_file, (std::vector<std::optional<std::string>>{"bytes=1000-"}))
                    << "a 206 that continues the partial file is appended";
                continue;
            }
            ASSERT_EQ(ranges_for_file.size(), 2u);
            EXPECT_EQ(ranges_for_file[0], "bytes=1000-");
            EXPECT_FALSE(ranges_for_file[1].has_value()) << "the second request asks for the whole file";
        }
    }
}

// A 206 answering a request without Range must be refused. The message quotes its Content-Range,
// the task stops after one request, and nothing is written.
TEST_F(EngineDownload, PartialAnswerToAWholeFileRequestIsRefusedWithoutAPartialFile) {
    RawHttpServer server([&](const RawRequest& req) {
        RawReply reply;
        reply.status_line = "HTTP/1.1 206 Partial Content";
        reply.headers.push_back("Content-Range: bytes 100-7650/7651");
        reply.body = files[file_name_of(req)].substr(100);
        return reply;
    });

    run_task(plan(server.url()));

    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "model:error {\"message\":\"downloading LICENSE-ffmpeg.txt: the server sent part "
                               "of the file (bytes 100-7650/7651)\"}"}));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt.part"));
    EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt"));
}

// The table size bounds every answer: a server that sends more is stopped at once, its bytes removed,
// and no progress event counts past the total.
TEST_F(EngineDownload, AnswerLongerThanTheFileIsStoppedAndItsPartialFileRemoved) {
    // 64 << 20 is 67,108,864 bytes, roughly 8,800 times the licence.
    constexpr std::size_t kEndless = 64u << 20;  // "endless": far more than the file, bounded for a failing run
    struct Case {
        const char* name;
        std::size_t partial;  // bytes already in the partial file
        std::function<void(RawReply&, const std::string&)> shape;
    };
    // Three ways to exceed the 7,651-byte table size: no length and a stream that keeps going, the
    // same after a correct 206, and a declared length of 20,000 bytes (the file plus 12,349) sent
    // in full.
    const std::vector<Case> cases = {
        {"endless body without a length", 0,
         [&](RawReply& r, const std::string& whole) {
             r.send_length = false;
             r.body = whole;
             r.stream_until = kEndless;
         }},
        {"endless body after a proper 206", 1000,
         [&](RawReply& r, const std::string& whole) {
             r.status_line = "HTTP/1.1 206 Partial Content";
             r.headers.push_back(content_range(1000, whole.size()));
             r.send_length = false;
             r.body = whole.substr(1000);
             r.stream_until = kEndless;
         }},
        {"announced and sent longer", 0,
         [&](RawReply& r, const std::string& whole) { r.body = whole + std::string(12'349, 'Z'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        EventLog events;
        const std::string& whole = files["LICENSE-ffmpeg.txt"];
        if (c.partial) write_file(dir / "LICENSE-ffmpeg.txt.part", whole.substr(0, c.partial));
        RawHttpServer server([&](const RawRequest&) {
            RawReply reply;
            c.shape(reply, whole);
            return reply;
        });
        auto p = plan(server.url());
        p.emit = events.emitter();
        // Reporting on every chunk means any byte counted past the file would show up in some
        // progress payload.
        p.progress_interval = 0ms;  // every chunk reports, so none may pass the total

        const auto r = desktop::models::download_engine(p);

        ASSERT_FALSE(r);
        // The same message for each shape, with the table size in it.
        EXPECT_EQ(r.error().to_string(), "LICENSE-ffmpeg.txt: got more than 7651 bytes");
        EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt.part"));
        EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt"));
        EXPECT_EQ(server.requests().size(), 1u) << "later files are not attempted";
        // The server stopping short of its 64 MiB shows the client closed the connection instead
        // of reading to the end.
        EXPECT_LT(server.body_bytes_sent(), kEndless) << "the client hung up long before the server stopped";
        std::uint64_t most = 0;
        // Same fixed 12-character prefix as the pacing test; the largest count over all events
        // must stay within the file.
        for (const auto& e : events.all()) most = std::max<std::uint64_t>(most, std::stoull(e.payload.substr(12)));
        EXPECT_LE(most, 7'651u) << "progress counted past the file";
    }
}

// A pause must end a transfer whose server has gone quiet, before its answer or in the middle of the
// body: the task then ends as cancelled (freeing the download slot) with the bytes so far kept.
TEST_F(EngineDownload, PauseEndsATransferWhoseServerStalls) {
    // Checks that a pause ends a transfer whose server stalls, either before the answer or
    // mid-body.
    for (const bool before_head : {true, false}) {
        SCOPED_TRACE(before_head ? "stalled before the answer" : "stalled mid-body");
        fs::remove_all(dir);
        EventLog events;
        // The server handler blocks on the gate: before replying in the first pass, at byte 20,000
        // in the second.
        Gate gate;
        RawHttpServer server([&](const RawRequest& req) {
            RawReply reply;
            reply.body = files[file_name_of(req)];
            if (file_name_of(req) != "ffmpeg") return reply;
            if (before_head) {
                gate.wait();
            } else {
                reply.midway_at = 20'000;
                reply.midway = [&] { gate.wait(); };
            }
            return reply;
        });
        auto p = plan(server.url());
        p.emit = events.emitter();
        int releases = 0;
        // Runs on its own thread because the test must set the cancel flag while the transfer is
        // blocked.
        auto task = std::async(std::launch::async, [&] {
            desktop::models::run_download_task(dir, p, {[&] { ++releases; }, [] {}});
        });
        if (before_head) {
            // Two requests means the licence finished and the ffmpeg request is waiting on the
            // gate.
            ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
        } else {
            ASSERT_TRUE(wait_until([&] { return file_length(dir / "ffmpeg.part") == 20'000; }));
        }

        cancel->store(true);
        const auto paused = Clock::now();
        // Sixty seconds bounds the test; if the wait times out, the pause did not end the blocked
        // transfer.
        const bool ended = task.wait_for(60s) == std::future_status::ready;
        const auto took = Clock::now() - paused;
        // Opened only after the timing, so the blocked handler can return and the server can shut
        // down.
        gate.open();
        // The task's lambda uses p, events and releases by reference, so it must finish before
        // this pass's locals are destroyed.
        task.wait();
        cancel->store(false);

        EXPECT_TRUE(ended) << "the pause did not end the stalled transfer";
        std::cout << "pause ended the stalled transfer after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        ASSERT_FALSE(events.all().empty());
        EXPECT_EQ(events.all().back().event + " " + events.all().back().payload,
                  R"(model:error {"message":"download cancelled"})");
        EXPECT_EQ(releases, 1);
        // Stalled before the answer, no body byte arrived, so the expected length is 0; mid-body
        // it is exactly the 20,000 bytes sent before the gate.
        EXPECT_EQ(file_length(dir / "ffmpeg.part"), before_head ? 0u : 20'000u);
    }
}

}  // namespace
}  // namespace tavelin::test
