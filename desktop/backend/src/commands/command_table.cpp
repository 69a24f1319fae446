/*
 * Maps each of the eighteen command names the page may call to its handler. The rows live in one
 * static constexpr array, so the returned span stays valid for the program's life. A new command
 * needs a handler declared in command.hpp and one row here.
 */
#include <array>

#include "commands/command.hpp"

namespace tavelin::desktop {

std::span<const CommandRow> command_table() {
    static constexpr std::array rows = {
        CommandRow{"get_status", get_status},           CommandRow{"get_settings", get_settings},
        CommandRow{"set_analytics", set_analytics},     CommandRow{"probe_file", probe_file},
        CommandRow{"start_preview", start_preview},     CommandRow{"start_job", start_job},
        CommandRow{"cancel_job", cancel_job},           CommandRow{"batch_run", batch_run},
        CommandRow{"batch_cancel", batch_cancel},       CommandRow{"reveal_path", reveal_path},
        CommandRow{"model_status", model_status},       CommandRow{"download_model", download_model},
        CommandRow{"cancel_download", cancel_download}, CommandRow{"check_updates", check_updates},
        CommandRow{"open_update_url", open_update_url}, CommandRow{"mcp_info", mcp_info},
        CommandRow{"mcp_add_claude", mcp_add_claude},   CommandRow{"mcp_remove_claude", mcp_remove_claude},
    };
    return rows;
}

}  // namespace tavelin::desktop
