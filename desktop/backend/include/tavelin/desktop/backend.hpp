// The desktop back end: start-up wiring, the IPC command dispatcher and exit. Knows no GTK; the shell
// reaches it only through this header, and it reaches the shell only through ShellHost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavelin/desktop/shell_host.hpp"

namespace tavelin::desktop {

// The answer to one command: its JSON result text (success), or one line of error text that the page
// receives as the rejection of its call.
struct CommandReply {
    bool ok = false;
    std::string text;
};
using Responder = std::function<void(CommandReply)>;

class Backend {
public:
    // The setup hook: loads the settings, chooses the engine directory, starts telemetry (and records
    // "app_open") and the worker. `host` must outlive the Backend.
    static std::unique_ptr<Backend> setup(ShellHost& host);

    // An orderly shutdown, for tests: cancels the running requests, closes the worker's channel and
    // waits for the worker. The program itself never destroys its back end (see on_exit).
    virtual ~Backend() = default;

    // Runs the command `name` with its JSON argument object `args_json`. Every call is answered through
    // `respond` exactly once: synchronous commands before this returns, asynchronous ones
    // (check_updates) later from another thread. Unknown names and missing or mistyped arguments are
    // answered here with an error naming the command (and the key), so the shell only forwards.
    virtual void dispatch_command(std::string_view name, std::string_view args_json, Responder respond) = 0;

    // The shell's exit event: closes telemetry and waits its 400 ms, then ends the ffmpeg children of
    // a running repair and removes its temporary files; a repair still going fails from then on. The
    // process is to end right after, without destructors: the worker may still be inside a repair.
    virtual void on_exit() = 0;
};

}  // namespace tavelin::desktop
