// mcp_info, mcp_add_claude and mcp_remove_claude: tavelin-mcp's entry in Claude Desktop's configuration.
#include "commands/command.hpp"
#include "settings/mcp_setup.hpp"

namespace tavelin::desktop {

// Each MCP command works on the current environment's Claude Desktop configuration and ignores the
// app state and arguments. Add and remove return null on success or pass their error through.
Result<Json> mcp_info(AppState&, CommandCall&) {
    return mcp_setup::to_json(mcp_setup::mcp_info(mcp_setup::Environment::current()));
}

Result<Json> mcp_add_claude(AppState&, CommandCall&) {
    TAVELIN_TRY(mcp_setup::add_claude(mcp_setup::Environment::current()));
    return Json(nullptr);
}

Result<Json> mcp_remove_claude(AppState&, CommandCall&) {
    TAVELIN_TRY(mcp_setup::remove_claude(mcp_setup::Environment::current()));
    return Json(nullptr);
}

}  // namespace tavelin::desktop
