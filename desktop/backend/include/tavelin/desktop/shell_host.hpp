// What the desktop back end needs from the window shell, and nothing more. The GTK shell implements
// it for the real window; tests implement it headless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin::desktop {

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Broadcasts an event to the page: its name ("tavelin:status", "model:progress", ...) and a compact
    // JSON payload. Callable from any thread; events reach the page in the order of the calls.
    // Delivery failures are the shell's to swallow.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Per-user application directories named after the application identifier; none when the
    // location cannot be resolved. Nothing is created.
    virtual std::optional<std::filesystem::path> app_config_dir() const = 0;
    virtual std::optional<std::filesystem::path> app_cache_dir() const = 0;

    // Shows an existing item selected in the system file manager. The error is the opener's text.
    virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
    // Opens a URL in the default browser. The error is the opener's text.
    virtual Result<void> open_url(const std::string& url) = 0;
};

}  // namespace tavelin::desktop
