// Registering tavelin-mcp with Claude Desktop: where the server executable and Claude Desktop's
// configuration file are, and adding or removing the server's entry in that file. The configuration
// file is looked for under %APPDATA%\Claude in every build; the server has the platform's executable name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tavelin/error.hpp"
#include "tavelin/json.hpp"

namespace tavelin::desktop::mcp_setup {

inline constexpr const char* kServerEntryName = "hollowick-tavelin";

// The server program as it is installed beside the app (a build setting: the platform's file name).
inline constexpr const char* kServerFileName = TAVELIN_MCP_FILE_NAME;

// Where the lookups start; `current()` reads the running process and its environment.
struct Environment {
    std::optional<std::filesystem::path> program;  // the running executable
    std::optional<std::string> appdata;            // %APPDATA%, when set
    std::string claude_download_url;               // named by the not-installed refusal

    static Environment current();
};

// kServerFileName beside the program, when that is an existing regular file (links followed).
std::optional<std::filesystem::path> exe_path(const Environment& env);

// %APPDATA%\Claude\claude_desktop_config.json, when APPDATA is set (any value).
std::optional<std::filesystem::path> claude_config_path(const Environment& env);

// The configuration file parsed as JSON of any kind, numbers kept as their text; none when it is
// missing, unreadable, not UTF-8 or not JSON.
std::optional<json::Sorted> read_claude_config(const Environment& env);

struct McpInfo {
    std::optional<std::string> exe;      // the executable path as text
    bool claude_installed = false;       // the Claude folder exists
    bool claude_configured = false;      // the file holds the server entry
    std::optional<std::string> snippet;  // configuration text for any MCP client
};

McpInfo mcp_info(const Environment& env);
// {"exe","claudeInstalled","claudeConfigured","snippet"} in this order.
json::Ordered to_json(const McpInfo& info);

// Writes the server entry {"command": exe} into the configuration file, keeping everything else.
// Every refusal comes before anything is written; the file is replaced atomically, through a link to
// its target, and only when it may be written.
Result<void> add_to_claude(const Environment& env, const std::filesystem::path& exe);
// The whole add command: the executable must exist first.
Result<void> add_claude(const Environment& env);
// Removes the server entry when the file holds it; a file that cannot be read is left alone.
Result<void> remove_claude(const Environment& env);

}  // namespace tavelin::desktop::mcp_setup
