/*
 * Builds the per-user config and cache paths from environment variables alone, without touching
 * the filesystem. Both functions follow the same steps and differ only in their subdirectory
 * names.
 */
#include "tavelin/user_dirs.hpp"

#include <cstdlib>

namespace tavelin {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    // An unset or empty variable counts as absent, so HOME="" gives no directory.
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> app_config_dir() {
#ifdef __APPLE__
    const auto home = env_path("HOME");
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support" / kAppIdentifier;
#else
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is passed over.
    if (const auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg / kAppIdentifier;
    const auto home = env_path("HOME");
    if (!home) return std::nullopt;
    return *home / ".config" / kAppIdentifier;
#endif
}

std::optional<std::filesystem::path> app_cache_dir() {
#ifdef __APPLE__
    const auto home = env_path("HOME");
    if (!home) return std::nullopt;
    return *home / "Library" / "Caches" / kAppIdentifier;
#else
    // As for config, a relative XDG_CACHE_HOME is passed over and HOME is used instead.
    if (const auto xdg = env_path("XDG_CACHE_HOME"); xdg && xdg->is_absolute()) return *xdg / kAppIdentifier;
    const auto home = env_path("HOME");
    if (!home) return std::nullopt;
    return *home / ".cache" / kAppIdentifier;
#endif
}

}  // namespace tavelin
