// The user's settings file, "settings.json" in the application config directory.
#pragma once

#include <filesystem>
#include <optional>

#include "json.hpp"
#include "tavelin/desktop/shell_host.hpp"

namespace tavelin::desktop {

struct Settings {
    std::optional<bool> analytics;  // absent: not chosen yet, counts as on
};

// {"analytics":true|false|null}
Json settings_json(const Settings& s);

namespace settings {

std::optional<std::filesystem::path> file(const ShellHost& host);
// Never fails: a missing, unreadable or malformed file gives the default.
Settings load(const ShellHost& host);
// Replaces the file atomically (a temporary file in the same folder, then a rename); the error is
// "cannot resolve the app config directory" or the operating system's text.
Result<void> save(const ShellHost& host, const Settings& s);

}  // namespace settings
}  // namespace tavelin::desktop
