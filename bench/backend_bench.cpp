// Desktop back end figures through dispatch_command on a headless host: command latency (get_status,
// also while a repair runs on the worker), the probe_file round trip to its event, and the rate at
// which the worker's events pass through the shell interface.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tavelin/desktop/backend.hpp"

using namespace tavelin;
using namespace tavelin::test;
using Clock = std::chrono::steady_clock;

namespace {

// Headless ShellHost that counts every emitted event and keeps only the latest event's name and
// payload. It wakes all waiters on one condition variable, so wait() and wait_count() share a
// single stream of notifications.
class CountingHost : public desktop::ShellHost {
public:
    explicit CountingHost(const fs::path& root) : root_(root) {}
    // Takes the mutex so that count_, last_name_ and last_payload_ change together. notify_all
    // then wakes any waiter blocked in wait() or wait_count().
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        ++count_;
        last_name_ = event;
        last_payload_ = std::move(payload);
        changed_.notify_all();
    }
    // Config and cache folders lie under the bench's temporary root. main creates only the cache
    // folder before setup.
    std::optional<fs::path> app_config_dir() const override { return root_ / "config"; }
    std::optional<fs::path> app_cache_dir() const override { return root_ / "cache"; }
    // reveal_item and open_url report success without doing anything, as a headless host has no
    // shell.
    Result<void> reveal_item(const fs::path&) override { return {}; }
    Result<void> open_url(const std::string&) override { return {}; }

    // Waits for an event whose name is `name` and whose payload contains `fragment`.
    void wait(const std::string& name, const std::string& fragment) {
        std::unique_lock lock(mutex_);
        // The predicate is checked at once and again on each notification, but only against the
        // latest event. It returns immediately if the current last event already matches.
        changed_.wait(lock, [&] { return last_name_ == name && last_payload_.find(fragment) != std::string::npos; });
    }
    // Blocks until the total number of events since construction reaches n. main passes an
    // absolute target computed from count().
    void wait_count(uint64_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }
    uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    fs::path root_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
    std::string last_name_, last_payload_;
};

// Returns the text that the reply callback stores while dispatch_command runs. main uses this text
// as the probe, job or batch id.
std::string reply(desktop::Backend& b, std::string_view name, std::string_view args) {
    std::string text;
    b.dispatch_command(name, args, [&](desktop::CommandReply r) { text = std::move(r.text); });
    return text;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes v by value so that sorting leaves the caller's samples alone, and v must not be empty. p50
// is at index size/2, and p99 is at min(size-1, size*99/100): for 50 samples that is index 49, for
// 100,000 it is 99,000.
void print_stats(const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-48s n=%-7zu mean %9.2f  p50 %9.2f  p99 %9.2f  max %9.2f %s\n", what, v.size(), sum / v.size(),
                v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), unit);
}

// Times n get_status calls one after another, each stored in microseconds.
std::vector<double> get_status_latency(desktop::Backend& b, int n) {
    std::vector<double> v;
    v.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        reply(b, "get_status", "{}");
        v.push_back(us(Clock::now() - t0));
    }
    return v;
}

// Quotes a path as a JSON string with no escaping, so paths must not contain quotes or
// backslashes.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

int main() {
    TempDir dir;
    ::setenv("TAVELIN_MODEL_DIR", shipped_models_dir().c_str(), 1);
    ::setenv("HOLLOWICK_API_BASE", "", 1);  // statistics go nowhere
    CountingHost host(dir.path());
    fs::create_directories(dir / "cache");
    auto backend = desktop::Backend::setup(host);
    // Measuring starts only once the back end has reported itself ready.
    host.wait("tavelin:status", "ready");

    const fs::path tone = dir / "tone.wav";
    // Makes a 600-second 48 kHz mono 16-bit sine tone, used as input for both probe_file and the
    // repair job.
    run_ok({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(), "synth", "600", "sine", "220"});

    std::printf("Back end through dispatch_command (headless host)\n");
    print_stats("get_status, worker idle", get_status_latency(*backend, 100000), "us");

    std::vector<double> dispatch, round_trip;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        // The dispatch time ends when the id returns, while the round trip below ends at the
        // matching tavelin:probed event and is divided by 1000 into milliseconds.
        const std::string id = reply(*backend, "probe_file", "{\"path\":" + q(tone) + "}");
        dispatch.push_back(us(Clock::now() - t0));
        // The fragment ends with a comma so that id 1 cannot match an event for id 12.
        host.wait("tavelin:probed", "{\"id\":" + id + ",");
        round_trip.push_back(us(Clock::now() - t0) / 1000.0);
    }
    print_stats("probe_file, answer (id)", dispatch, "us");
    print_stats("probe_file, round trip to tavelin:probed", round_trip, "ms");

    // A 10-minute repair keeps the worker busy while the UI thread goes on calling.
    const std::string recipe =
        R"({"dehum":true,"denoise":"off","studio":false,"bandwidth":false,"upsampler":false,"loudness":"podcast"})";
    const std::string job_id =
        reply(*backend, "start_job",
              "{\"input\":" + q(tone) + ",\"output\":" + q(dir / "out.flac") + ",\"recipe\":" + recipe + "}");
    // Waiting for this job's first progress event makes the next latency run overlap a busy
    // worker.
    host.wait("tavelin:progress", "{\"id\":" + job_id + ",");
    print_stats("get_status, while a repair runs", get_status_latency(*backend, 100000), "us");
    // ready again means the repair has ended before the batch starts.
    host.wait("tavelin:status", "ready");

    // Worker events: a batch whose files all fail at once (unknown denoise text) emits one
    // tavelin:batch-progress per file as fast as the worker can.
    const int files = 100000;
    std::string paths;
    paths.reserve(files * 24);
    // Each entry, such as ,"/x/f99999.wav", is at most 16 characters, within the 24 reserved per
    // file.
    for (int i = 0; i < files; ++i) paths += (i ? ",\"/x/f" : "\"/x/f") + std::to_string(i) + ".wav\"";
    const std::string bad = R"({"dehum":false,"denoise":"bad","studio":false,"bandwidth":false,"loudness":"off"})";
    // Taking the count before the batch means events from earlier steps are not counted toward the
    // target below.
    const uint64_t before = host.count();
    const auto t0 = Clock::now();
    const std::string batch_id =
        reply(*backend, "batch_run", "{\"paths\":[" + paths + "],\"outDir\":\"/x\",\"recipe\":" + bad + "}");
    const double answer_ms = us(Clock::now() - t0) / 1000.0;
    host.wait_count(before + files + 3);  // working, one per file, batch-done, ready
    // The time runs from before batch_run is dispatched, so it includes the answer time as well as
    // the events.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-48s %.2f ms (100,000 paths of arguments)\n", "batch_run, answer (id)", answer_ms);
    std::printf("%-48s %.0f events/s (%d events in %.3f s)\n", "worker events through the interface",
                (files + 3) / secs, files + 3, secs);
    return 0;
}
