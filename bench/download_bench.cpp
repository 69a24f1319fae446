// Engine download throughput and memory: the largest engine file (117,725,614 bytes) streamed from a
// local HTTP server into a partial file, fresh and resumed from half-way. Prints figures; checks nothing.
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "engine_files/engine_download.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavelin::desktop::models::EngineFile;

namespace {

// The name and byte size of the file under test; the size is also the plan total and the server's
// content length.
constexpr EngineFile kLargest{"mossformer2_se_48k.onnx", 117'725'614};

// ru_maxrss is a peak in KiB that only grows, so before and after readings show growth above any
// earlier peak.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct Run {
    double seconds = 0;
    int progress_events = 0;
};

// Builds a one-file plan whose cancel flag is never set and counts model:progress events. A
// failure is printed, but the timing is still returned.
Run download(const std::string& base, const fs::path& dir) {
    const EngineFile table[] = {kLargest};
    std::atomic<int> events{0};
    tavelin::desktop::models::DownloadPlan plan;
    plan.dir = dir;
    plan.base_url = base;
    plan.files = table;
    plan.total = kLargest.size;
    plan.emit = [&](std::string_view event, std::string) { events += event == "model:progress"; };
    plan.cancel = std::make_shared<std::atomic<bool>>(false);
    const auto start = Clock::now();
    const auto r = tavelin::desktop::models::download_engine(plan);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().to_string().c_str());
    return {s, events.load()};
}

}  // namespace

int main() {
    // The body is generated chunk by chunk, so the server side holds no copy of the file.
    httplib::Server server;
    // Every chunk is up to 64 KiB of one constant byte whatever the offset, so a range request for
    // the second half gets the same kind of bytes; only the length matters.
    server.Get("/models/tavelin/mossformer2_se_48k.onnx", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kLargest.size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     static const std::string block(64 * 1024, '\x5a');
                                     (void)offset;
                                     return sink.write(block.data(), std::min(length, block.size()));
                                 });
    });
    // The system picks a free loopback port, and listen runs on its own thread. The loop below
    // polls until the server runs, so the first request does not come too early.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/models/tavelin";

    // The process id keeps the folder apart from other runs, and any leftover copy is removed
    // first.
    const fs::path dir = fs::temp_directory_path() / ("tavelin-download-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const long rss_before = peak_rss_kib();

    const Run fresh = download(base, dir);
    const long rss_after = peak_rss_kib();
    const double mb = kLargest.size / 1e6;
    std::printf("fresh download of %s (%.1f MB): %.2f s, %.0f MB/s, %d progress events\n",
                std::string(kLargest.name).c_str(), mb, fresh.seconds, mb / fresh.seconds, fresh.progress_events);
    std::printf("peak RSS: %.1f MiB before, %.1f MiB after (growth %.1f MiB for a %.0f MiB file)\n",
                rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0, kLargest.size / 1048576.0);

    // Resume: keep the first half as the partial file.
    const fs::path dest = dir / kLargest.name;
    // The finished file becomes the .part file, cut to 117,725,614/2 = 58,862,807 bytes. The
    // second download then has 58,862,807 bytes (58.9 MB) left to fetch.
    const fs::path part = dir / (std::string(kLargest.name) + ".part");
    fs::rename(dest, part);
    fs::resize_file(part, kLargest.size / 2);
    const Run resumed = download(base, dir);
    const double rest_mb = (kLargest.size - kLargest.size / 2) / 1e6;
    std::printf("resumed from half-way (%.1f MB fetched): %.2f s, %.0f MB/s, %d progress events\n", rest_mb,
                resumed.seconds, rest_mb / resumed.seconds, resumed.progress_events);

    // The download folder is removed and the server stopped before the listening thread is joined.
    fs::remove_all(dir);
    server.stop();
    serving.join();
    return 0;
}
