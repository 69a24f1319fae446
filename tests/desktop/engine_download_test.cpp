// The engine download task against real local servers: resume rules, failures and their texts, pause,
// progress pacing, the transport rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine_download.hpp"
#include "fixtures.hpp"
#include "http_servers.hpp"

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
constexpr std::uint64_t kSmallTotal = 7'651 + 50'000 + 30'000;

std::map<std::string, std::string> small_files() {
    std::map<std::string, std::string> files;
    unsigned seed = 1;
    for (const auto& f : kSmallTable) files[std::string(f.name)] = pattern_bytes(f.size, seed++);
    return files;
}

struct Emitted {
    std::string event;
    std::string payload;
    Clock::time_point at;
};

class EventLog {
public:
    desktop::models::EmitFn emitter() {
        return [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload), Clock::now()});
        };
    }
    std::vector<Emitted> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e.event + " " + e.payload);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

// Compares file contents without printing the bytes.
::testing::AssertionResult holds_bytes(const fs::path& p, const std::string& expected) {
    const std::string got = read_file(p);
    if (got == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << p.filename() << " holds " << got.size() << " bytes, expected "
                                         << expected.size() << ", first difference at byte "
                                         << (diff.first - got.begin());
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string progress(std::uint64_t received, std::uint64_t total = kSmallTotal) {
    return "model:progress " + desktop::models::progress_payload(received, total);
}

class EngineDownload : public ::testing::Test {
protected:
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
        desktop::models::run_download_task(dir, p, {[this] { ++slot_releases; }, [this] { ++reloads; }});
    }

    TempDir tmp;
    fs::path dir = tmp.path() / "config" / "models" / "tavelin";
    EventLog log;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    int slot_releases = 0;
    int reloads = 0;
    std::map<std::string, std::string> files = small_files();
};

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
    struct stat st{};
    ASSERT_EQ(::stat((dir / "ffmpeg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir / "libavutil.59.dylib").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "a library keeps the default bits";
}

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

TEST_F(EngineDownload, NotFoundNamesTheFileCreatesNoPartialAndStopsTheTask) {
    files.erase("ffmpeg");
    LocalHttpServer server;
    server.serve_files("/models/tavelin", files);
    server.start();

    run_task(plan(server.url()));

    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  R"(model:error {"message":"downloading ffmpeg: HTTP status 404 Not Found"})"}));
    EXPECT_EQ(slot_releases, 1);
    EXPECT_EQ(reloads, 0);
    EXPECT_FALSE(fs::exists(dir / "ffmpeg.part"));
    EXPECT_TRUE(fs::exists(dir / "LICENSE-ffmpeg.txt")) << "files before the failure stay";
    EXPECT_EQ(server.requests().size(), 2u) << "files after the failure are not attempted";
}

TEST_F(EngineDownload, BodyBreakingOffKeepsItsBytesAndTheNextRunResumesFromThem) {
    const std::string& whole = files["ffmpeg"];
    std::atomic<bool> break_off{true};
    RawHttpServer server([&](const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        std::string body = files[name];
        if (const auto range = req.header("range")) {
            const size_t from = std::stoul(range->substr(6));
            reply.status_line = "HTTP/1.1 206 Partial Content";
            reply.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            body = body.substr(from);
        }
        if (name == "ffmpeg" && break_off.exchange(false)) {
            reply.declared_length = body.size();
            body.resize(20'000);
        }
        reply.body = std::move(body);
        return reply;
    });

    run_task(plan(server.url()));
    const auto first = log.lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(R"(model:error {"message":"ffmpeg interrupted: )")) << first[0];
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg.part", whole.substr(0, 20'000)));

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
            reply.body = reply.body.substr(from);
        }
        if (name == "ffmpeg" && ffmpeg_requests++ == 0) {
            // Pause once the first 16,000 bytes are on disk; the rest then arrives as more chunks.
            reply.midway_at = 16'000;
            reply.midway = [&] {
                const auto deadline = Clock::now() + 30s;
                std::error_code ec;
                const auto on_disk = [&] {
                    const auto n = fs::file_size(dir / "ffmpeg.part", ec);
                    return ec ? 0 : n;
                };
                while (on_disk() < 16'000 && Clock::now() < deadline)
                    std::this_thread::sleep_for(5ms);
                cancel->store(true);
            };
        }
        return reply;
    });

    run_task(plan(server.url()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{R"(model:error {"message":"download cancelled"})"}));
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg.part", whole.substr(0, 16'000)));
    EXPECT_EQ(slot_releases, 1);

    cancel->store(false);
    run_task(plan(server.url()));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].path, "/models/tavelin/ffmpeg") << "the complete licence is not fetched again";
    EXPECT_EQ(seen[2].header("range"), "bytes=16000-");
    EXPECT_TRUE(holds_bytes(dir / "ffmpeg", whole));
    EXPECT_EQ(log.lines().back(), "model:done {}");
}

TEST_F(EngineDownload, ProgressEventsComeAtMostEvery200MillisecondsAndCountCompletedFiles) {
    RawHttpServer server([&](const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        reply.body = files[name];
        if (name == "ffmpeg") {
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
        const auto received = std::stoull(events[i].payload.substr(12));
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
    EXPECT_LE(static_cast<long>(events.size() - 1), elapsed / 200ms + 1);
}

TEST_F(EngineDownload, AllFilesCompleteSendsNoRequest) {
    for (const auto& [name, body] : files) write_file(dir / name, body);
    LocalHttpServer server;
    server.start();

    run_task(plan(server.url()));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{progress(kSmallTotal), "model:done {}"}));
    EXPECT_EQ(reloads, 1);
}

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
        RawHttpServer gone([](const RawRequest&) { return RawReply{}; });
        dead_url = gone.url();
    }
    run_task(plan(dead_url));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"(model:error {"message":"downloading LICENSE-ffmpeg.txt: )")) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "LICENSE-ffmpeg.txt.part"));
}

// The safe form: the engine's executables come only over verified https, or from this machine.
TEST_F(EngineDownload, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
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
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_TRUE(events.all().empty());
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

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

TEST_F(EngineDownload, InstallDirectoryThatCannotBeResolvedOrCreatedEndsTheTask) {
    desktop::models::run_download_task(Error("cannot resolve the app config directory"), plan("http://127.0.0.1:1"),
                                       {[this] { ++slot_releases; }, [this] { ++reloads; }});
    write_file(tmp.path() / "blocker", "a file where a folder should be");
    auto p = plan("http://127.0.0.1:1");
    desktop::models::run_download_task(tmp.path() / "blocker" / "tavelin", p,
                                       {[this] { ++slot_releases; }, [this] { ++reloads; }});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               R"(model:error {"message":"cannot resolve the app config directory"})",
                               R"(model:error {"message":"Not a directory"})"}));
    EXPECT_EQ(slot_releases, 2);
    EXPECT_EQ(reloads, 0);
}

}  // namespace
}  // namespace tavelin::test
