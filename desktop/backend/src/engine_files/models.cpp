/*
 * Works out where the engine files live. install_dir appends "models/tavelin" to the host's config
 * directory. file_complete checks a file's size through std::filesystem. engine_paths picks the
 * worker's engine directory from the environment override, then a complete install, then the
 * build's development directory.
 */
#include "engine_files/models.hpp"

#include <cstdlib>
#include <system_error>

namespace tavelin::desktop {

namespace fs = std::filesystem;

namespace models {

Result<fs::path> install_dir(const ShellHost& host) {
    auto dir = host.app_config_dir();
    if (!dir) return Error("cannot resolve the app config directory");
    return *dir / "models" / "tavelin";
}

bool file_complete(const fs::path& dir, std::string_view name, uint64_t size) {
    std::error_code ec;
    // A missing entry or a directory sets ec, so it counts as incomplete instead of throwing.
    const auto len = fs::file_size(dir / fs::path(name), ec);
    return !ec && len == size;
}

}  // namespace models

fs::path engine_paths(const ShellHost& host) {
    if (const char* env = std::getenv("TAVELIN_MODEL_DIR")) return fs::path(env);
    if (auto dir = models::install_dir(host)) {
        bool complete = true;
        for (const auto& f : models::kEngineFiles) {
            // The first incomplete file ends the scan. A partly downloaded install falls back to
            // the development directory.
            if (!models::file_complete(*dir, f.name, f.size)) {
                complete = false;
                break;
            }
        }
        if (complete) return *dir;
    }
    return fs::path(TAVELIN_DEV_ENGINE_DIR);
}

}  // namespace tavelin::desktop
