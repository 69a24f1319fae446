/*
 * Implements the window-less host and the test helpers around it. emit appends each event under
 * the mutex, wakes every waiter on the condition variable and then runs the on_emit hook; wait_for
 * and wait_event block on that condition until a predicate over the recorded list holds. call
 * turns the callback-style dispatch_command into a returned reply. BackendUnderTest sets the
 * process environment, runs the prepare hook and only then builds the back end on the host.
 */
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "headless_host.hpp"

namespace tavelin::test {

// Both directories sit under the temporary root, but only the cache directory is created here; the
// config directory is left for whoever writes into it.
HeadlessHost::HeadlessHost() : config_dir_(root_.path() / "config"), cache_dir_(root_.path() / "cache") {
    fs::create_directories(*cache_dir_);
}

void HeadlessHost::emit(std::string_view event, std::string payload_json) {
    RecordedEvent ev{std::string(event), std::move(payload_json), std::chrono::steady_clock::now()};
    // The hook is copied under the lock so that a concurrent on_emit cannot change it mid-call. It
    // runs after the lock is released, so a hook that calls events() or emit does not deadlock on
    // the non-recursive mutex.
    std::function<void(const RecordedEvent&)> hook;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(ev);
        hook = on_emit_;
    }
    changed_.notify_all();
    if (hook) hook(ev);
}

Result<void> HeadlessHost::reveal_item(const fs::path& path) {
    std::error_code ec;
    // A missing path fails and is not recorded; the error_code overload makes a path that cannot
    // be checked count as missing instead of throwing.
    if (!fs::exists(path, ec)) return Error("No such file or directory");
    revealed.push_back(path);
    return {};
}

Result<void> HeadlessHost::open_url(const std::string& url) {
    opened.push_back(url);
    return {};
}

std::vector<RecordedEvent> HeadlessHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> HeadlessHost::events_named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    // events() returns a copy taken under the lock, so the filtering runs unlocked on that
    // snapshot.
    for (auto& e : events()) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

bool HeadlessHost::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::seconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate sees the live list with the lock held, once before the first wait and again
    // after each wake-up; the result is false only if it still fails when the timeout expires.
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::optional<std::string> HeadlessHost::wait_event(const std::string& name, const std::string& fragment,
                                                    std::chrono::seconds timeout) const {
    std::optional<std::string> found;
    wait_for(
        [&](const std::vector<RecordedEvent>& evs) {
            for (const auto& e : evs) {
                // The first match in recorded order wins; an empty fragment matches any payload,
                // because find("") returns 0.
                if (e.name == name && e.payload.find(fragment) != std::string::npos) {
                    found = e.payload;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void HeadlessHost::on_emit(std::function<void(const RecordedEvent&)> fn) {
    std::lock_guard lock(mutex_);
    on_emit_ = std::move(fn);
}

desktop::CommandReply call(desktop::Backend& backend, std::string_view name, std::string_view args) {
    desktop::CommandReply reply;
    bool answered = false;
    // Only a reply delivered before dispatch_command returns is captured; otherwise the caller
    // gets the placeholder failure below.
    backend.dispatch_command(name, args, [&](desktop::CommandReply r) {
        reply = std::move(r);
        answered = true;
    });
    if (!answered) reply = {false, "<no synchronous answer>"};
    return reply;
}

std::vector<RecordedEvent> with_id(const std::vector<RecordedEvent>& events, const std::string& name, uint64_t id) {
    std::vector<RecordedEvent> out;
    for (const auto& e : events) {
        if (e.name != name) continue;
        // A payload under this name that is not JSON makes parse throw; events without an "id" are
        // skipped.
        const auto j = nlohmann::json::parse(e.payload);
        if (j.contains("id") && j["id"] == id) out.push_back(e);
    }
    return out;
}

void use_test_environment() {
    // The static initialiser makes the setenv calls run once per process, however many back ends
    // are built.
    static const bool once = [] {
        ::setenv("TAVELIN_MODEL_DIR", shipped_models_dir().c_str(), 1);
        // Only set when absent, so a value already exported by the caller is kept.
        if (!std::getenv("HOLLOWICK_API_BASE")) ::setenv("HOLLOWICK_API_BASE", "", 1);
        return true;
    }();
    (void)once;
}

BackendUnderTest::BackendUnderTest(const std::function<void(HeadlessHost&)>& prepare) {
    use_test_environment();
    // prepare runs before setup, so any file it writes is already in place when the back end
    // starts.
    if (prepare) prepare(host);
    backend = desktop::Backend::setup(host);
}

// The result of wait_event is dropped, so after 120 seconds without "ready" this simply returns.
void BackendUnderTest::wait_ready() { host.wait_event("tavelin:status", "\"ready\"", std::chrono::seconds(120)); }

void make_tone(const fs::path& file, double seconds, int rate) {
    // Writes mono 16-bit audio; the second synth effect mixes white noise into the 220 Hz sine,
    // and vol 0.3 scales the mix down.
    run_ok({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", file.string(), "synth",
            std::to_string(seconds), "sine", "220", "synth", std::to_string(seconds), "whitenoise", "mix", "vol",
            "0.3"});
}

// dump escapes quotes, backslashes and control characters, so any path yields a valid JSON string.
std::string quoted(const fs::path& p) { return nlohmann::json(p.string()).dump(); }

std::string recipe_json(const std::string& loudness, const std::string& denoise, bool upsampler) {
    // For example, recipe_json("podcast") gives
    // {"dehum":false,"denoise":"off","studio":false,"bandwidth":false,"upsampler":false,"loudness":"podcast"}.
    return R"({"dehum":false,"denoise":")" + denoise + R"(","studio":false,"bandwidth":false,"upsampler":)" +
           (upsampler ? "true" : "false") + R"(,"loudness":")" + loudness + R"("})";
}

}  // namespace tavelin::test
