// The worker thread: its loop, engine (re)initialisation, status and probes.
#include "worker/tavelin.hpp"

#include <system_error>
#include <type_traits>

namespace tavelin::desktop::tavelin {

// host is captured by reference, so it must outlive the thread. A thread that cannot be started
// gives none instead of an exception.
std::optional<std::thread> spawn(ShellHost& host, CmdReceiver rx, SharedStatus status,
                                 std::filesystem::path engine_dir) {
    try {
        return std::thread(
            [&host, rx = std::move(rx), status = std::move(status), dir = std::move(engine_dir)]() mutable {
                run(host, std::move(dir), std::move(rx), std::move(status));
            });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void run(ShellHost& host, std::filesystem::path engine_dir, CmdReceiver rx, SharedStatus status) {
    std::optional<Engine> engine = init(host, status, std::move(engine_dir));
    // Commands run one at a time in arrival order. The loop, and the thread with it, ends once
    // recv gives none.
    while (std::optional<Cmd> next = rx.recv()) {
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, cmd::Reload>) {
                    set_status(host, status, "loading");
                    // If init fails, engine becomes empty, and later commands then report
                    // kNoEngineText.
                    std::optional<Engine> fresh = init(host, status, std::move(c.engine_dir));
                    engine = std::move(fresh);  // the old engine goes only once the new one is built
                } else if constexpr (std::is_same_v<T, cmd::Probe>) {
                    handle_probe(host, engine, c);
                } else if constexpr (std::is_same_v<T, cmd::Preview>) {
                    handle_preview(host, engine, status, c);
                } else if constexpr (std::is_same_v<T, cmd::Job>) {
                    handle_job(host, engine, status, c);
                } else {
                    // Every alternative not matched above lands here.
                    handle_batch(host, engine, status, c);
                }
            },
            *next);
    }
}

std::optional<Engine> init(ShellHost& host, const SharedStatus& status, std::filesystem::path engine_dir) {
    auto created = Engine::create(engine_dir);
    if (!created) {
        // A missing engine still ends in "ready", with the message explaining why, so the UI
        // leaves the loading state.
        set_status(host, status, "ready", kNoFfmpegMessage);
        return std::nullopt;
    }
    set_status(host, status, "ready");
    return std::move(created).value();
}

void set_status(ShellHost& host, const SharedStatus& status, const char* state, std::optional<std::string> message) {
    Status s{state, std::move(message)};
    // The status is stored before the event is emitted, so anything reading the shared status
    // after the event sees the new state.
    status->set(s);
    host.emit("tavelin:status", to_compact(status_json(s)));
}

void handle_probe(ShellHost& host, const std::optional<Engine>& engine, const cmd::Probe& c) {
    std::string error;
    if (!engine) {
        error = kNoEngineText;
    } else if (auto probe = engine->ffmpeg().probe(c.path)) {
        host.emit("tavelin:probed", to_compact(probed_event(c.id, &c.path, &*probe, nullptr)));
        return;
    } else {
        error = unreadable_file_text(probe.error());
    }
    // Each command gets exactly one "tavelin:probed" event. On failure the path and probe are null
    // and only the error is set.
    host.emit("tavelin:probed", to_compact(probed_event(c.id, nullptr, nullptr, &error)));
}

}  // namespace tavelin::desktop::tavelin
