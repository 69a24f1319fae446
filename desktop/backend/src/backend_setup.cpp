// The setup hook: settings, engine directory, telemetry, the worker, and the shared state.
#include <cstdio>
#include <cstdlib>

#include "dispatcher.hpp"
#include "models.hpp"
#include "tavelin.hpp"

namespace tavelin::desktop {

std::unique_ptr<Backend> Backend::setup(ShellHost& host) {
    Settings settings = settings::load(host);
    std::filesystem::path engine_dir = engine_paths(host);
    // With no config directory, telemetry starts with an empty path and setup does not fail.
    const std::filesystem::path telemetry_dir = host.app_config_dir().value_or(std::filesystem::path());

    auto state = std::make_shared<AppState>();
    // Telemetry is enabled unless the loaded analytics setting compares equal to false.
    state->telemetry =
        telemetry::Telemetry::start(telemetry_dir, "tavelin", TAVELIN_VERSION, settings.analytics != false);
    state->telemetry.track("app_open");

    auto [tx, rx] = make_channel<Cmd>();
    state->status = new_shared_status();
    // The worker gets the receiving end of the channel and the shared status it writes. A failed
    // spawn aborts the process, because no command can reach a worker that is not running.
    if (!tavelin::spawn(host, std::move(rx), state->status, std::move(engine_dir))) {
        std::fputs("tavelin-desktop-app: cannot start the worker thread\n", stderr);
        std::abort();
    }
    state->tx = std::move(tx);
    state->settings.set(settings);
    return make_backend(host, std::move(state));
}

}  // namespace tavelin::desktop
