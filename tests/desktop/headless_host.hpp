// A ShellHost without a window: records every event in order, keeps its config and cache
// directories in a temporary folder, and records what it was asked to reveal or open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tavelin/desktop/backend.hpp"
#include "tavelin/desktop/shell_host.hpp"

namespace tavelin::test {

struct RecordedEvent {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

class HeadlessHost : public desktop::ShellHost {
public:
    HeadlessHost();

    void emit(std::string_view event, std::string payload_json) override;
    std::optional<fs::path> app_config_dir() const override { return config_dir_; }
    std::optional<fs::path> app_cache_dir() const override { return cache_dir_; }
    Result<void> reveal_item(const fs::path& path) override;
    Result<void> open_url(const std::string& url) override;

    // Directories; none makes the host report them unresolvable.
    void set_config_dir(std::optional<fs::path> d) { config_dir_ = std::move(d); }
    void set_cache_dir(std::optional<fs::path> d) { cache_dir_ = std::move(d); }
    const fs::path& root() const { return root_.path(); }

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& name) const;
    // Waits (generously) until `pred` holds for the events so far; false on time-out.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::seconds timeout = std::chrono::seconds(600)) const;
    // Waits for an event `name` whose payload contains `fragment`; its payload, or none.
    std::optional<std::string> wait_event(const std::string& name, const std::string& fragment = "",
                                          std::chrono::seconds timeout = std::chrono::seconds(600)) const;
    // Called on the emitting thread for every event, after it was recorded.
    void on_emit(std::function<void(const RecordedEvent&)> fn);

    std::vector<fs::path> revealed;
    std::vector<std::string> opened;

private:
    TempDir root_;
    std::optional<fs::path> config_dir_;
    std::optional<fs::path> cache_dir_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::function<void(const RecordedEvent&)> on_emit_;
};

// The reply of one command, taken synchronously.
desktop::CommandReply call(desktop::Backend& backend, std::string_view name, std::string_view args = "{}");

// The events of one request: those named `name` whose "id" is `id`.
std::vector<RecordedEvent> with_id(const std::vector<RecordedEvent>& events, const std::string& name, uint64_t id);

// The process-wide environment of these tests: the engine directory is the real model bundle and
// usage statistics go nowhere unless a test points them at its own server. Set before any thread.
void use_test_environment();

// A back end set up as the program does it, on a headless host; shut down in order (its worker
// joined) before the host goes.
struct BackendUnderTest {
    HeadlessHost host;
    std::unique_ptr<desktop::Backend> backend;
    // `prepare` runs on the host before start-up (e.g. to write a settings file).
    explicit BackendUnderTest(const std::function<void(HeadlessHost&)>& prepare = {});
    desktop::CommandReply operator()(std::string_view name, std::string_view args = "{}") {
        return call(*backend, name, args);
    }
    // Waits for the worker's first "ready".
    void wait_ready();
};

// Recordings made with sox: a sine tone (with a little noise) of `seconds` at `rate` Hz.
void make_tone(const fs::path& file, double seconds, int rate = 48000);

// A JSON string literal for a path, for building argument objects.
std::string quoted(const fs::path& p);

// A recipe object with every option off; `extra` is spliced in front (e.g. R"("loudness":"podcast",)").
std::string recipe_json(const std::string& loudness = "off", const std::string& denoise = "off",
                        bool upsampler = false);

}  // namespace tavelin::test
