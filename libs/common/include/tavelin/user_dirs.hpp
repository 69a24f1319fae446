// Per-user directories shared by the programs.
#pragma once

#include <filesystem>
#include <optional>

namespace tavelin {

inline constexpr const char* kAppIdentifier = "com.hollowick.tavelin";

// The application's per-user config directory, named by kAppIdentifier: on macOS under
// $HOME/Library/Application Support, elsewhere under $XDG_CONFIG_HOME (when absolute) or
// $HOME/.config. None when neither variable gives a location. Nothing is created.
std::optional<std::filesystem::path> app_config_dir();

// The application's per-user cache directory, named by kAppIdentifier: on macOS under
// $HOME/Library/Caches, elsewhere under $XDG_CACHE_HOME (when absolute) or $HOME/.cache.
// None when neither variable gives a location. Nothing is created.
std::optional<std::filesystem::path> app_cache_dir();

}  // namespace tavelin
