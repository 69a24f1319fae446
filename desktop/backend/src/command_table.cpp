/*
 * Lists the commands the page may call, each name paired with its handler, in ten rows. The rows
 * sit in a static constexpr array, so the returned span stays valid for the whole program.
 */
#include <array>

#include "command.hpp"

namespace tavelin::desktop {

std::span<const CommandRow> command_table() {
    static constexpr std::array rows = {
        CommandRow{"get_status", get_status},
        CommandRow{"get_settings", get_settings},
        CommandRow{"set_analytics", set_analytics},
        CommandRow{"probe_file", probe_file},
        CommandRow{"start_preview", start_preview},
        CommandRow{"start_job", start_job},
        CommandRow{"cancel_job", cancel_job},
        CommandRow{"batch_run", batch_run},
        CommandRow{"batch_cancel", batch_cancel},
        CommandRow{"reveal_path", reveal_path},
        // Engine download, update check and Claude Desktop registration go here.
    };
    return rows;
}

}  // namespace tavelin::desktop
