// The setup hook: settings, engine directory, telemetry, the worker, and the shared state.
#include <cstdio>
#include <cstdlib>

#include "commands/dispatcher.hpp"
#include "engine_files/models.hpp"
#include "worker/tavelin.hpp"

namespace tavelin::desktop {

std::unique_ptr<Backend> Backend::setup(ShellHost& host) {
    Settings settings = settings::load(host);
    std::filesystem::path engine_dir = engine_paths(host);
    const std::filesystem::path telemetry_dir = host.app_config_dir().value_or(std::filesystem::path());

    auto state = std::make_shared<AppState>();
    state->telemetry =
        telemetry::Telemetry::start(telemetry_dir, "tavelin", TAVELIN_VERSION, settings.analytics != false);
    state->telemetry.track("app_open");

    // What a repair of an earlier run that was killed left in the cache (its loudness pass).
    if (const auto cache = host.app_cache_dir()) remove_stale_temporaries(*cache);

    auto [tx, rx] = make_channel<Cmd>();
    state->status = new_shared_status();
    auto worker = tavelin::spawn(host, std::move(rx), state->status, std::move(engine_dir));
    if (!worker) {
        std::fputs("tavelin-desktop-app: cannot start the worker thread\n", stderr);
        std::abort();
    }
    state->tx = std::move(tx);
    state->settings.set(settings);
    return make_backend(host, std::move(state), std::move(*worker));
}

}  // namespace tavelin::desktop
