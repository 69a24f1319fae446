// The webview shell: one GTK window showing the embedded web page, the page-side bridge, the app and
// asset URL schemes, dialogs, URL opener, clipboard and file drops. Knows no audio and no commands:
// every page call is handed to `on_invoke`, every back-end event comes in through `Shell::emit`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::shell {

// One file of the page, stored as a Brotli stream, keyed by its URL path ("/index.html").
struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

class Shell;

// The answer to one page call: the JSON result text, or one line of error text (ok false).
using Reply = std::function<void(bool ok, std::string text)>;

struct Options {
    std::string app_id;        // also names the single instance
    std::string program_name;  // in the toolkit's messages and as the window's class
    std::string title;
    // The page's own background ("#rrggbb"): the window shows it until the page has painted.
    std::string background;
    std::string version;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    std::string content_security_policy;  // sent with every page response
    std::span<const EmbeddedFile> files;  // served under app://main/
    // Root of the files the asset scheme may serve (realpath-checked on every request).
    std::filesystem::path asset_root;
    // URLs the page may open: exact texts, or a prefix followed by "*".
    std::vector<std::string> url_patterns;

    // Called once on the UI thread after the window exists, before the page loads.
    std::function<void(Shell&)> on_setup;
    // A page `invoke`: answered exactly once through the Reply, from any thread.
    std::function<void(std::string_view command, std::string_view args_json, Reply)> on_invoke;
    // A second start of the program handed over to this one (UI thread).
    std::function<void(Shell&)> on_second_instance;
    // The event loop has ended (UI thread); the process exits after it returns.
    std::function<void()> on_exit;
};

// Checks what can be checked before any window exists: every embedded file decompresses and the
// page "/index.html" is there.
Result<void> check_files(std::span<const EmbeddedFile> files);

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to the page's listeners. Any thread; delivered in call order on the UI thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Shows the window "main" and gives it the input focus; a minimised window stays minimised, and
    // neither its place nor its size changes (UI thread).
    virtual void show_main() = 0;
    // Opens a URL with the desktop's default handler (not limited to the page's patterns).
    virtual Result<void> open_url(const std::string& url) = 0;
    // Selects a file in the desktop's file manager, else opens its folder.
    virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
};

// Names the program and connects to the display; fails with the toolkit's reason when there is
// none. Call once, before `run`.
Result<void> open_display(const Options& options);

// Runs the program: single instance by `app_id` (a second start hands over and returns 0), the window,
// the event loop; SIGTERM and SIGINT close the window as the user would, unless the program was
// started with them ignored. Returns the exit status.
int run(Options options);

}  // namespace tavelin::shell
