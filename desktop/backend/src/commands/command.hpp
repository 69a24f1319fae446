// The IPC command layer: one table of commands, one handler signature.
//
// A handler first takes every argument it needs from the call (each taker answers the rejection
// naming the command and the key), then does its work and returns its JSON result or its error
// text. A handler that answers later (on another thread) takes the responder with `defer()` and
// answers through it (reply_ok / reply_error); its return value is then ignored. Work that outlives
// the call keeps the state with `state.shared_from_this()` and emits through `call.host()`.
//
// Adding a command: declare its handler below, define it in the file of its family, and add one
// row to command_table() in command_table.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "json.hpp"
#include "worker/job_recipe.hpp"
#include "tavelin/desktop/backend.hpp"
#include "tavelin/desktop/shell_host.hpp"

namespace tavelin::desktop {

class CommandCall {
public:
    CommandCall(std::string_view name, ShellHost& host, const ParsedJson& args, Responder respond);

    std::string_view name() const { return name_; }
    ShellHost& host() const { return host_; }

    // Argument takers.
    Result<std::string> string_arg(const char* key) const;
    Result<bool> bool_arg(const char* key) const;
    Result<std::vector<std::string>> string_list_arg(const char* key) const;
    Result<JobRecipe> recipe_arg(const char* key) const;

    // Takes the responder for an answer given later; the dispatcher then answers nothing itself.
    Responder defer();
    bool deferred() const { return deferred_; }

private:
    Result<const Json*> arg(const char* key) const;
    Error invalid(const char* key, const std::string& why) const;

    std::string_view name_;
    ShellHost& host_;
    const ParsedJson& args_;
    Responder respond_;
    bool deferred_ = false;
};

using CommandHandler = Result<Json> (*)(AppState&, CommandCall&);

struct CommandRow {
    std::string_view name;
    CommandHandler handler;
};

// Every command the page may call, matched by exact name.
std::span<const CommandRow> command_table();

inline CommandReply reply_ok(const Json& result) { return {true, to_compact(result)}; }
inline CommandReply reply_error(std::string text) { return {false, std::move(text)}; }

// Handlers, each in the file named after its family.
// commands_worker.cpp
Result<Json> probe_file(AppState&, CommandCall&);
Result<Json> start_preview(AppState&, CommandCall&);
Result<Json> start_job(AppState&, CommandCall&);
Result<Json> cancel_job(AppState&, CommandCall&);
Result<Json> batch_run(AppState&, CommandCall&);
Result<Json> batch_cancel(AppState&, CommandCall&);
// commands_app.cpp
Result<Json> get_status(AppState&, CommandCall&);
Result<Json> reveal_path(AppState&, CommandCall&);
// commands_settings.cpp
Result<Json> get_settings(AppState&, CommandCall&);
Result<Json> set_analytics(AppState&, CommandCall&);
// commands_engine.cpp
Result<Json> model_status(AppState&, CommandCall&);
Result<Json> download_model(AppState&, CommandCall&);
Result<Json> cancel_download(AppState&, CommandCall&);
// commands_update.cpp
Result<Json> check_updates(AppState&, CommandCall&);
Result<Json> open_update_url(AppState&, CommandCall&);
// commands_mcp.cpp
Result<Json> mcp_info(AppState&, CommandCall&);
Result<Json> mcp_add_claude(AppState&, CommandCall&);
Result<Json> mcp_remove_claude(AppState&, CommandCall&);

}  // namespace tavelin::desktop
