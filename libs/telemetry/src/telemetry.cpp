// The telemetry handle and the thread that owns the sender, the install id and the queue file.
#include <pthread.h>

#include <system_error>
#include <thread>

#include "event_forms.hpp"
#include "install_id.hpp"
#include "sender.hpp"
#include "tavelin/regular_file.hpp"
#include "tavelin/service.hpp"
#include "tavelin/text.hpp"

namespace tavelin::telemetry {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kQueueFile = "telemetry-queue.jsonl";
// The uploader keeps at most 500 events, a few dozen bytes each; a larger file is not our queue.
constexpr size_t kMaxQueueBytes = 4 << 20;

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "linux";
#endif

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Events of the queue file, in file order; lines that do not parse are skipped.
void read_queue(const fs::path& file, std::vector<Event>& into) {
    // Invalid UTF-8 anywhere in the file drops the whole file, not only the lines it touches.
    const auto read = read_regular_file(file, kMaxQueueBytes);
    if (!read || !is_valid_utf8(*read)) return;
    const std::string& text = *read;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        // A CR before an LF is dropped, so CRLF files read the same; a final line without an LF is
        // kept whole.
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto ev = parse_queue_line(line)) into.push_back(std::move(*ev));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

void write_queue(const fs::path& file, const std::vector<Event>& events) {
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const auto& ev : events) lines.push_back(queue_line(ev) + '\n');
    (void)write_regular_file(file, lines);  // the events are lost, as when the upload failed
}

double millis_since(Clock::time_point start) {
    const auto now = Clock::now();
    if (now < start) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    // Whole seconds and the remainder are converted separately. For example, 2,500,000,000 ns
    // gives 2 * 1000 + 500 = 2500.0 ms; a reading before start gives 0.
    return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>(ns % 1'000'000'000) / 1e6;
}

// Runs on_thread_end from its destructor, so the call happens on every exit path of run, the early
// returns included.
struct ThreadEnd {
    std::function<void()> fn;
    ~ThreadEnd() {
        if (fn) fn();
    }
};

void run(ChannelReceiver<Msg> rx, fs::path dir, std::string app, std::string version, bool enabled, Options options) {
    ThreadEnd end{options.on_thread_end};
    auto client = std::make_unique<http::Client>();
    // Without a usable client, or without an install id, the thread ends at once; the receiver
    // goes with it, and the handle's sends then return false.
    if (!client->usable()) return;

    Sender s;
    s.client = std::move(client);
    s.request_timeout = options.request_timeout;
    s.endpoint = api_base() + "/api/telemetry";
    auto id = load_or_create_install_id(dir);
    if (!id) return;
    s.version = std::move(version);
    s.install_id = std::move(*id);
    s.os = kOs;
    s.queue_path = dir / kQueueFile;
    s.started = Clock::now();
    s.app = std::move(app);
    s.enabled = enabled;

    // Events left over from an earlier run join the buffer ahead of new ones, but only when
    // enabled; the file is removed either way, so a disabled run discards them.
    if (s.enabled) read_queue(s.queue_path, s.buffer);
    remove_quietly(s.queue_path);
    auto last_attempt = Clock::now();

    for (;;) {
        std::optional<Msg> m;
        // recv_for returns after receive_timeout even with no message, so the batch-age check
        // below still runs while producers are idle.
        const auto got = rx.recv_for(options.receive_timeout, m);
        if (got == ChannelReceiver<Msg>::Wait::Closed) break;
        if (got == ChannelReceiver<Msg>::Wait::Value) {
            if (std::holds_alternative<msg::Close>(*m)) break;
            if (auto* t = std::get_if<msg::Track>(&*m)) {
                if (s.enabled) s.buffer.push_back(std::move(t->event));
            } else if (auto* e = std::get_if<msg::SetEnabled>(&*m)) {
                s.enabled = e->enabled;
                // Disabling drops both the buffered events and any queue file; enabling again
                // starts from an empty buffer.
                if (!s.enabled) {
                    s.buffer.clear();
                    remove_quietly(s.queue_path);
                }
            }
        }
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_attempt);
        // Flushes at 20 buffered events, or once batch_age has passed since the last attempt.
        // last_attempt moves on after a failed upload too, and a buffer still holding 20 or more
        // events after a failure is flushed again at the next wake-up.
        if (s.buffer.size() >= 20 || (age >= options.batch_age && !s.buffer.empty())) {
            s.flush();
            last_attempt = Clock::now();
        }
    }

    // Both a Close message and a closed channel lead here. A disabled thread records nothing more
    // and leaves no queue file.
    if (!s.enabled) return;
    // app_close carries the run's length in milliseconds, counted from when the thread set up the
    // sender.
    s.buffer.push_back(Event{"app_close", millis_since(s.started)});
    s.flush();
    // Whatever the final upload left, at most kRetainedEvents, is spilled to the file for the next
    // run's read_queue.
    if (s.enabled && !s.buffer.empty()) write_queue(s.queue_path, s.buffer);
}

}  // namespace

Telemetry Telemetry::start(fs::path dir, std::string app, std::string version, bool enabled, Options options) {
    // Called on the caller's thread, before the telemetry thread exists.
    http::global_init();
    auto [tx, rx] = make_channel<Msg>();
    Telemetry t;
    t.close_wait_ = options.close_wait;
    try {
        // Everything the thread needs is moved into the lambda; the handle keeps only the
        // channel's sending end and close_wait.
        std::thread th([rx = std::move(rx), dir = std::move(dir), app = std::move(app), version = std::move(version),
                        enabled, options = std::move(options)]() mutable {
            pthread_setname_np(pthread_self(), "telemetry");
            run(std::move(rx), std::move(dir), std::move(app), std::move(version), enabled, std::move(options));
        });
        th.detach();
        // tx_ is set only after the thread has started; when std::thread throws, the handle keeps
        // its empty sender.
        t.tx_ = std::move(tx);
    } catch (const std::system_error&) {
        // No thread: the handle stays empty and every send fails silently.
    }
    return t;
}

void Telemetry::track(const std::string& name) const { send(msg::Track{Event{name, std::nullopt}}); }

bool Telemetry::send(Msg m) const { return tx_.send(std::move(m)); }

void Telemetry::close() const {
    send(msg::Close{});
    // The sleep gives the thread time for its final upload and queue write; it returns after
    // close_wait whether or not the thread has finished.
    std::this_thread::sleep_for(close_wait_);
}

}  // namespace tavelin::telemetry
