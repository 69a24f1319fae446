// model_status, download_model and cancel_download as the page calls them, with the worker's channel
// watched for the reload and real local servers behind the download.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>

#include "commands/dispatcher.hpp"
#include "engine_files/engine_download.hpp"
#include "event_forms.hpp"
#include "headless_host.hpp"
#include "http_servers.hpp"
#include "engine_files/models.hpp"
#include "waiting.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;
using desktop::models::EngineFile;
using desktop::models::kEngineFiles;
using desktop::models::kEngineTotalBytes;

// Three files and their byte sizes, used in place of the real engine table. Their sizes add up to
// 437,651.
constexpr std::array<EngineFile, 3> kSmallTable{{
    {"LICENSE-ffmpeg.txt", 7'651},
    {"ffmpeg", 400'000},
    {"ffprobe", 30'000},
}};
// Must equal the sum of the kSmallTable sizes. model_status and the progress checks compare
// against it.
constexpr std::uint64_t kSmallTotal = 7'651 + 400'000 + 30'000;

// A file of the given length without writing its bytes: the size is all a completeness check reads.
void sparse_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    // An empty file is created and then resized. The extended region reads as zeros, and no data
    // is written.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

// Adds up the byte sizes of the first n entries of the real engine table. The tests use it to
// predict the received count.
std::uint64_t sum_of_first(size_t n) {
    std::uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += kEngineFiles[i].size;
    return sum;
}

// Serves a table's files with honest Range support; a file may be made to trickle or to stop midway.
struct FileScript {
    // piece and gap set the size of each chunk sent and the pause between chunks.
    std::size_t piece = 0;
    std::chrono::milliseconds gap{0};
    // When midway_at bytes have been sent, midway is called, and it may block to hold the
    // connection open.
    std::size_t midway_at = 0;
    std::function<void()> midway;
    std::optional<std::size_t> cut_at;  // announce the whole length but send only this much
};

// A script that sends the body in pieces with pauses and, if cut_at is set, stops early.
FileScript trickle(std::size_t piece, std::chrono::milliseconds gap, std::optional<std::size_t> cut_at = {}) {
    FileScript s;
    s.piece = piece;
    s.gap = gap;
    s.cut_at = cut_at;
    return s;
}

// A script that calls hold once at offset at, such as a wait on a condition.
FileScript hold_at(std::size_t at, std::function<void()> hold) {
    FileScript s;
    s.midway_at = at;
    s.midway = std::move(hold);
    return s;
}

class TableServer {
public:
    // server_ is declared last, so it is built after the maps and mutex its handler reads, and
    // destroyed before them.
    explicit TableServer(std::map<std::string, std::string> files)
        : files_(std::move(files)), server_([this](const RawRequest& req) { return answer(req); }) {}

    void script(const std::string& name, FileScript s) {
        std::lock_guard lock(mutex_);
        scripts_[name] = std::move(s);
    }
    std::string base() const { return server_.url() + "/models/tavelin"; }
    std::vector<RawRequest> requests() const { return server_.requests(); }
    const std::string& bytes(const std::string& name) const { return files_.at(name); }

private:
    // The file name is the last path segment. For example, "/models/tavelin/ffmpeg" gives
    // "ffmpeg". Unknown names get a 404 with no body.
    RawReply answer(const RawRequest& req) {
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        RawReply reply;
        const auto it = files_.find(name);
        if (it == files_.end()) {
            reply.status_line = "HTTP/1.1 404 Not Found";
            return reply;
        }
        std::string body = it->second;
        if (const auto range = req.header("range")) {
            // substr(6) skips "bytes=". stoul stops at the dash, so "bytes=100000-" gives 100000.
            // The reply for a 400,000-byte file then reads "bytes 100000-399999/400000".
            const size_t from = std::stoul(range->substr(6));
            reply.status_line = "HTTP/1.1 206 Partial Content";
            reply.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            body = body.substr(from);
        }
        // The script is taken out under the lock. Requests with no script use the defaults, which
        // send the whole body.
        FileScript s;
        {
            std::lock_guard lock(mutex_);
            if (auto found = scripts_.find(name); found != scripts_.end()) {
                s = std::move(found->second);
                scripts_.erase(found);  // a script applies to one request
            }
        }
        reply.piece = s.piece;
        reply.gap = s.gap;
        reply.midway_at = s.midway_at;
        reply.midway = std::move(s.midway);
        if (s.cut_at) {
            // The rest of the body is still announced. For example, ffmpeg with cut_at 150,000
            // declares 400,000 bytes and sends only 150,000.
            reply.declared_length = body.size();
            body.resize(*s.cut_at);
        }
        reply.body = std::move(body);
        return reply;
    }

    std::map<std::string, std::string> files_;
    std::mutex mutex_;
    std::map<std::string, FileScript> scripts_;
    RawHttpServer server_;
};

// Each file gets its own seed (7, 8, 9), so the contents differ from file to file.
std::map<std::string, std::string> small_files() {
    std::map<std::string, std::string> files;
    unsigned seed = 7;
    for (const auto& f : kSmallTable) files[std::string(f.name)] = pattern_bytes(f.size, seed++);
    return files;
}

class EngineCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TAVELIN_MODEL_DIR");
        auto [tx, rx] = make_channel<desktop::Cmd>();
        state->tx = std::move(tx);
        worker_rx = std::move(rx);
        state->status = desktop::new_shared_status();
        backend = desktop::make_backend(host, state);
    }

    // Points the download at a local server and at the small table, with its matching total.
    void use_small_table(const std::string& base) {
        state->engine_source.base_url = base;
        state->engine_source.files = kSmallTable;
        state->engine_source.total = kSmallTotal;
    }

    // Where downloads and model_status look, under the app config directory, whatever
    // TAVELIN_MODEL_DIR says.
    fs::path install_dir() const { return *host.app_config_dir() / "models" / "tavelin"; }

    // The next request the command layer handed to the worker.
    std::optional<desktop::Cmd> next_worker_request() {
        // Waits only 100 ms. An empty result means nothing was sent to the worker.
        std::optional<desktop::Cmd> c;
        worker_rx.recv_for(std::chrono::milliseconds(100), c);
        return c;
    }

    // Waits for the task's last event ("model:done" or "model:error") after `already` such events.
    std::string wait_end(size_t already = 0) {
        // Counts model:done and model:error events until more than already have arrived, or 300 s
        // pass.
        const bool ended = host.wait_for(
            [&](const std::vector<RecordedEvent>& evs) {
                size_t n = 0;
                for (const auto& e : evs) n += e.name == "model:done" || e.name == "model:error";
                return n > already;
            },
            std::chrono::seconds(300));
        EXPECT_TRUE(ended);
        std::vector<std::string> ends;
        for (const auto& e : host.events())
            if (e.name == "model:done" || e.name == "model:error") ends.push_back(e.name + " " + e.payload);
        // Returns the end event at index already. For example, after one failed attempt,
        // wait_end(1) gives the second attempt's outcome, or "" on a timeout.
        return ends.size() > already ? ends[already] : "";
    }

    // Every model:* event in order, as "name payload".
    std::vector<std::string> model_events() const {
        std::vector<std::string> out;
        for (const auto& e : host.events())
            if (e.name.starts_with("model:")) out.push_back(e.name + " " + e.payload);
        return out;
    }

    HeadlessHost host;
    std::shared_ptr<desktop::AppState> state = std::make_shared<desktop::AppState>();
    desktop::CmdReceiver worker_rx;
    std::unique_ptr<desktop::Backend> backend;
};

TEST_F(EngineCommands, ModelStatusCountsCompleteFilesAndPartialBytesOfTheInstallDirectory) {
    // With an empty install directory nothing is installed and nothing has been received.
    EXPECT_EQ(call(*backend, "model_status").text, R"({"installed":false,"total":562155123,"received":0})");

    // The first six files are made at their full size. Below, partial files add their length, and
    // a complete-named file of the wrong size adds nothing.
    for (size_t i = 0; i < 6; ++i) sparse_file(install_dir() / kEngineFiles[i].name, kEngineFiles[i].size);
    sparse_file(install_dir() / "mossformer2_se_48k.onnx.part", 1'000);
    sparse_file(install_dir() / "mossformer2_sr_48k_m.onnx", 5);        // wrong size, no partial: adds nothing
    sparse_file(install_dir() / "mossformer2_sr_48k_g.onnx.part", 42);  // partial of a later file counts too
    sparse_file(install_dir() / "libavcodec.61.dylib.part", 7);
    ::setenv("TAVELIN_MODEL_DIR", (host.root() / "elsewhere").c_str(), 1);  // never consulted here
    // Six full files plus the partials: 1,000 + 42 + 7 = 1,049 bytes on top of sum_of_first(6).
    const std::uint64_t expected = sum_of_first(6) + 1'000 + 42 + 7;
    EXPECT_EQ(call(*backend, "model_status").text,
              R"({"installed":false,"total":562155123,"received":)" + std::to_string(expected) + "}");

    // Once every file has its table size, the directory counts as installed and received equals
    // total.
    for (const auto& f : kEngineFiles) sparse_file(install_dir() / f.name, f.size);
    EXPECT_EQ(call(*backend, "model_status").text, R"({"installed":true,"total":562155123,"received":562155123})");
}

TEST_F(EngineCommands, ModelStatusWithoutAConfigDirectoryIsAnError) {
    // With no config directory there is no install directory to count, so model_status fails with
    // the text below.
    host.set_config_dir(std::nullopt);
    const auto reply = call(*backend, "model_status");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "cannot resolve the app config directory");
}

TEST_F(EngineCommands, DownloadFillsTheInstallDirectoryThenReloadsTheWorkerAndReportsDone) {
    TableServer server(small_files());
    use_small_table(server.base());
    const std::string model_dir = (host.root() / "engine-override").string();
    ::setenv("TAVELIN_MODEL_DIR", model_dir.c_str(), 1);

    // download_model replies "null" at once. The outcome comes later as a model:done or
    // model:error event.
    const auto reply = call(*backend, "download_model");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(wait_end(), "model:done {}");

    for (const auto& f : kSmallTable) EXPECT_EQ(fs::file_size(install_dir() / f.name), f.size) << f.name;
    EXPECT_FALSE(fs::exists(model_dir)) << "the download fills the install directory, not the override";
    const auto request = next_worker_request();
    ASSERT_TRUE(request.has_value());
    const auto* reload = std::get_if<desktop::cmd::Reload>(&*request);
    ASSERT_NE(reload, nullptr);
    EXPECT_EQ(reload->engine_dir, fs::path(model_dir)) << "the reload uses the engine directory rule";
    EXPECT_EQ(model_events().back(), "model:done {}");
    // The event before done is a progress event with received equal to total.
    EXPECT_EQ(model_events().end()[-2],
              "model:progress " + desktop::models::progress_payload(kSmallTotal, kSmallTotal));
    EXPECT_EQ(call(*backend, "model_status").text, R"({"installed":true,"total":)" + std::to_string(kSmallTotal) +
                                                       R"(,"received":)" + std::to_string(kSmallTotal) + "}");
    EXPECT_FALSE(state->download_flag.current().has_value()) << "the slot is empty again";
}

TEST_F(EngineCommands, SecondDownloadIsRefusedWhileOneRunsAndPauseThenResumeFinishesTheFile) {
    TableServer server(small_files());
    use_small_table(server.base());
    // The executable stops after 100,000 bytes until the test has tried a second download and paused.
    std::mutex m;
    std::condition_variable cv;
    bool paused = false;
    // At 100,000 bytes into ffmpeg, the server's handler blocks until paused is set or 300 s pass.
    // This keeps the download running while the test tries a second one.
    server.script("ffmpeg", hold_at(100'000, [&] {
                      std::unique_lock lock(m);
                      cv.wait_for(lock, 300s, [&] { return paused; });
                  }));

    ASSERT_TRUE(call(*backend, "download_model").ok);
    // The licence file is done by now, and ffmpeg.part holds exactly the bytes sent before the
    // hold.
    ASSERT_TRUE(wait_until([&] { return file_length(install_dir() / "ffmpeg.part") == 100'000; }));

    // While the first task holds the download slot, a second download is refused.
    const auto second = call(*backend, "download_model");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "a download is already in progress");
    // The pause is asked for before the server is released, so the task sees the cancel flag
    // rather than finishing the file.
    EXPECT_TRUE(call(*backend, "cancel_download").ok);
    {
        std::lock_guard lock(m);
        paused = true;
    }
    cv.notify_all();

    EXPECT_EQ(wait_end(), R"(model:error {"message":"download cancelled"})");
    EXPECT_EQ(fs::file_size(install_dir() / "ffmpeg.part"), 100'000u) << "the bytes before the pause stay";
    EXPECT_FALSE(next_worker_request().has_value()) << "no reload after a pause";
    EXPECT_FALSE(state->download_flag.current().has_value());
    // 7,651 bytes of the complete licence plus 100,000 bytes in ffmpeg.part give 107,651.
    EXPECT_EQ(call(*backend, "model_status").text,
              R"({"installed":false,"total":)" + std::to_string(kSmallTotal) + R"(,"received":107651})");

    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_EQ(wait_end(1), "model:done {}");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);  // licence, ffmpeg paused, ffmpeg resumed, ffprobe
    EXPECT_EQ(seen[2].path, "/models/tavelin/ffmpeg");
    // The resumed request asks only for what the kept partial file lacks.
    EXPECT_EQ(seen[2].header("range"), "bytes=100000-");
    std::ifstream in(install_dir() / "ffmpeg", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == server.bytes("ffmpeg"));
    // After the download, both executables from the table have mode 0755.
    EXPECT_EQ(fs::status(install_dir() / "ffmpeg").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(install_dir() / "ffprobe").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// A server that goes quiet mid-file and stays so: the pause still ends the task, so the slot is free
// and the next download starts (and resumes) without a restart of the program.
TEST_F(EngineCommands, PauseEndsADownloadWhoseServerHasGoneQuiet) {
    TableServer server(small_files());
    use_small_table(server.base());
    // The gate keeps the server stalled until the test opens it, which it does only after checking
    // that the pause alone ended the task.
    Gate gate;
    server.script("ffmpeg", hold_at(100'000, [&] { gate.wait(); }));

    ASSERT_TRUE(call(*backend, "download_model").ok);
    ASSERT_TRUE(wait_until([&] { return file_length(install_dir() / "ffmpeg.part") == 100'000; }));
    EXPECT_EQ(call(*backend, "cancel_download").text, "null");
    // The server is still holding the connection while the task ends.
    const bool ended = host.wait_for(
        [](const std::vector<RecordedEvent>& evs) {
            for (const auto& e : evs)
                if (e.name == "model:error" || e.name == "model:done") return true;
            return false;
        },
        std::chrono::seconds(60));
    // Lets the server's handler return whatever the outcome, so the server can shut down.
    gate.open();
    ASSERT_TRUE(ended) << "the pause did not end the stalled download";
    EXPECT_EQ(wait_end(), R"(model:error {"message":"download cancelled"})");
    EXPECT_FALSE(state->download_flag.current().has_value());

    ASSERT_TRUE(call(*backend, "download_model").ok) << "no download is left running";
    EXPECT_EQ(wait_end(1), "model:done {}");
    // The third request is the resumed ffmpeg, starting at the kept 100,000 bytes.
    EXPECT_EQ(server.requests()[2].header("range"), "bytes=100000-");
}

TEST_F(EngineCommands, CancelWithoutADownloadDoesNothing) {
    EXPECT_EQ(call(*backend, "cancel_download").text, "null");
    // A cancel with no download running sends no event and leaves the slot empty.
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(state->download_flag.current().has_value());
    EXPECT_TRUE(call(*backend, "download_model", R"({"ignored":1})").ok) << "unknown keys are ignored";
    // The outcome is not checked. The wait just lets the task end before the fixture is torn down.
    wait_end();
}

// The sequence the UI sees when a download breaks off mid-file and the user retries.
TEST_F(EngineCommands, InterruptedDownloadResumesWhereItBrokeOff) {
    TableServer server(small_files());
    use_small_table(server.base());
    // ffmpeg arrives in 25,000-byte pieces 90 ms apart, and the connection ends at 150,000 of the
    // 400,000 bytes announced.
    server.script("ffmpeg", trickle(25'000, 90ms, 150'000));

    ASSERT_TRUE(call(*backend, "download_model").ok);
    const std::string first = wait_end();
    EXPECT_TRUE(first.starts_with(R"(model:error {"message":"ffmpeg interrupted: )")) << first;
    EXPECT_EQ(fs::file_size(install_dir() / "ffmpeg.part"), 150'000u);

    // The new script has no cut, so the retry can finish the file.
    server.script("ffmpeg", trickle(25'000, 90ms));
    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_EQ(wait_end(1), "model:done {}");
    EXPECT_EQ(server.requests()[2].header("range"), "bytes=150000-");

    std::cout << "model events of the interrupted and the resumed download:\n";
    std::uint64_t previous = 0;
    bool resumed = false;
    // Within each attempt, the received counts in progress events never go down. After the error,
    // the count starts over, but each count of the resumed attempt must include the complete
    // licence and the 150,000 kept bytes.
    for (const auto& line : model_events()) {
        std::cout << "  " << line << "\n";
        if (line.starts_with("model:error")) {
            resumed = true;
            previous = 0;
        }
        if (!line.starts_with("model:progress")) continue;
        // "model:progress " is 15 characters long, so the search from index 16 finds the colon
        // after "received". stoull then reads the number and stops at the comma.
        const auto received = std::stoull(line.substr(line.find(':', 16) + 1));
        EXPECT_GE(received, previous);
        if (resumed) {
            EXPECT_GE(received, 7'651u + 150'000u) << "the resumed file counts its kept bytes";
        }
        previous = received;
    }
}

TEST_F(EngineCommands, AllTwentyFilesCompleteSendsNoRequestReloadsAndReportsTheFullTotal) {
    // The handler returns an empty default reply. The test requires that no request reaches it.
    RawHttpServer server([](const RawRequest&) { return RawReply{}; });
    state->engine_source.base_url = server.url() + "/models/tavelin";
    // Every file of the real table is made at its full size, so the download has nothing to fetch.
    for (const auto& f : kEngineFiles) sparse_file(install_dir() / f.name, f.size);

    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_EQ(wait_end(), "model:done {}");
    EXPECT_EQ(model_events(), (std::vector<std::string>{R"(model:progress {"received":562155123,"total":562155123})",
                                                        "model:done {}"}));
    EXPECT_TRUE(server.requests().empty());
    const auto request = next_worker_request();
    ASSERT_TRUE(request.has_value());
    // No override is set, because SetUp cleared it, so the reload points at the install directory.
    EXPECT_EQ(std::get<desktop::cmd::Reload>(*request).engine_dir, install_dir());
}

TEST_F(EngineCommands, PauseInTheMiddleOfTheFirstNetworkAndResumeSkipsTheCompleteFiles) {
    // With the first six files already complete, the first network file is the first one fetched.
    for (size_t i = 0; i < 6; ++i) sparse_file(install_dir() / kEngineFiles[i].name, kEngineFiles[i].size);
    const std::string network = "mossformer2_se_48k.onnx";
    std::atomic<int> requests{0};
    RawHttpServer server([&](const RawRequest& req) {
        RawReply reply;
        reply.declared_length = 117'725'614;  // the whole network is announced; a slice is enough here
        reply.body = pattern_bytes(64 * 1024, 3);
        reply.midway_at = 32 * 1024;
        // first is fixed when the reply is built. On the first request the hook waits for 32 KiB
        // on disk, and on the resumed one for 32 KiB kept plus 32 KiB new. Either way it then
        // cancels, so each attempt ends after a known number of bytes.
        reply.midway = [&, first = requests++ == 0] {
            const auto expected = first ? 32u * 1024 : 64u * 1024;
            wait_until([&] { return file_length(install_dir() / (network + ".part")) >= expected; });
            call(*backend, "cancel_download");
        };
        if (const auto range = req.header("range")) {
            reply.status_line = "HTTP/1.1 206 Partial Content";
            // range->substr(6) is "32768-", giving "bytes 32768-117725613/117725614".
            reply.headers.push_back("Content-Range: bytes " + range->substr(6) + "117725613/117725614");
        }
        return reply;
    });
    state->engine_source.base_url = server.url() + "/models/tavelin";

    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_EQ(wait_end(), R"(model:error {"message":"download cancelled"})");
    EXPECT_FALSE(state->download_flag.current().has_value());
    EXPECT_EQ(fs::file_size(install_dir() / (network + ".part")), 32u * 1024);

    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_EQ(wait_end(1), R"(model:error {"message":"download cancelled"})");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Both requests, the first from scratch and the resume, ask only for the network file. The
    // complete files are never fetched.
    for (const auto& r : seen) EXPECT_EQ(r.path, "/models/tavelin/" + network) << "complete files are skipped";
    EXPECT_FALSE(seen[0].header("range").has_value());
    EXPECT_EQ(seen[1].header("range"), "bytes=32768-");
    EXPECT_EQ(fs::file_size(install_dir() / (network + ".part")), 64u * 1024);
    // Six complete files plus the 64 KiB partial file.
    EXPECT_EQ(call(*backend, "model_status").text, R"({"installed":false,"total":562155123,"received":)" +
                                                       std::to_string(sum_of_first(6) + 64 * 1024) + "}");
}

TEST_F(EngineCommands, DownloadIsCountedOnceInTheUsageStatistics) {
    // Uploads to a plain-http address elsewhere are refused, so the events land in the queue file.
    ::setenv("HOLLOWICK_API_BASE", "http://example.com", 1);
    const fs::path telemetry_dir = host.root() / "telemetry";
    fs::create_directories(telemetry_dir);
    std::promise<void> ended;
    telemetry::Options options;
    // A short receive timeout and no close wait keep the telemetry thread's shutdown quick.
    // on_thread_end tells the test when the queue file is final.
    options.receive_timeout = 50ms;
    options.close_wait = 0ms;
    options.on_thread_end = [&] { ended.set_value(); };
    state->telemetry = telemetry::Telemetry::start(telemetry_dir, "tavelin", "0.0.0", true, options);

    TableServer server(small_files());
    use_small_table(server.base());
    // Holding ffmpeg for 500 ms keeps the first download running, so the second call is refused
    // and must not record an event.
    server.script("ffmpeg", hold_at(1'000, [] { std::this_thread::sleep_for(500ms); }));
    ASSERT_TRUE(call(*backend, "download_model").ok);
    EXPECT_FALSE(call(*backend, "download_model").ok);
    wait_end();

    // close() and the wait for the thread's end make sure the queue file is fully written before
    // it is read.
    state->telemetry.close();
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
    std::ifstream queue(telemetry_dir / "telemetry-queue.jsonl");
    std::vector<std::string> names;
    for (std::string line; std::getline(queue, line);) {
        if (auto ev = telemetry::parse_queue_line(line)) names.push_back(ev->e);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "model_download"), 1);
}

TEST_F(EngineCommands, ClosingTheBackEndDuringAStalledDownloadDoesNotHang) {
    std::promise<void> quiet_ends;
    std::shared_future<void> quiet = quiet_ends.get_future().share();
    // The handler announces 7,651 bytes, sends 10 and then blocks, so the download stalls on its
    // first file.
    RawHttpServer server([&](const RawRequest&) {
        RawReply reply;
        reply.declared_length = 7'651;
        reply.body = std::string(10, 'x');
        reply.midway_at = 10;
        reply.midway = [quiet] { quiet.wait_for(300s); };  // the server goes quiet
        return reply;
    });
    state->engine_source.base_url = server.url() + "/models/tavelin";
    ASSERT_TRUE(call(*backend, "download_model").ok);
    ASSERT_TRUE(wait_until([&] { return file_length(install_dir() / "LICENSE-ffmpeg.txt.part") == 10; }));

    // Dropping the back end and the state must return within 60 s while the server is still
    // stalled.
    const auto started = std::chrono::steady_clock::now();
    backend.reset();
    state.reset();  // the last reference: its background tasks are stopped and joined
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // Releases the stalled handler so the server can stop.
    quiet_ends.set_value();
    EXPECT_EQ(file_length(install_dir() / "LICENSE-ffmpeg.txt.part"), 10u) << "the partial file stays";
}

}  // namespace
}  // namespace tavelin::test
