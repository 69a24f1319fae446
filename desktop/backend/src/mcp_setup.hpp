// Registering tavelin-mcp with Claude Desktop: where the server executable and Claude Desktop's
// configuration file are, and adding or removing the server's entry in that file. The locations follow
// Windows conventions (an ".exe" name beside the app, %APPDATA%\Claude) in every build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavelin/error.hpp"

namespace tavelin::desktop::mcp_setup {

inline constexpr const char* kServerEntryName = "hollowick-tavelin";

// Where the lookups start; `current()` reads the running process and its environment.
struct Environment {
    std::optional<std::filesystem::path> program;  // the running executable
    std::optional<std::string> appdata;            // %APPDATA%, when set
    std::string claude_download_url;               // named by the not-installed refusal

    static Environment current();
};

// "tavelin-mcp.exe" beside the program, when that is an existing regular file (links followed).
std::optional<std::filesystem::path> exe_path(const Environment& env);

// %APPDATA%\Claude\claude_desktop_config.json, when APPDATA is set (any value).
std::optional<std::filesystem::path> claude_config_path(const Environment& env);

// The configuration file parsed as JSON of any kind; none when it is missing, unreadable, not UTF-8
// or not JSON.
std::optional<nlohmann::json> read_claude_config(const Environment& env);

struct McpInfo {
    std::optional<std::string> exe;      // the executable path as text
    bool claude_installed = false;       // the Claude folder exists
    bool claude_configured = false;      // the file holds the server entry
    std::optional<std::string> snippet;  // configuration text for any MCP client
};

McpInfo mcp_info(const Environment& env);
// {"exe","claudeInstalled","claudeConfigured","snippet"} in this order.
nlohmann::ordered_json to_json(const McpInfo& info);

// Writes the server entry {"command": exe} into the configuration file, keeping everything else.
// Every refusal comes before anything is written; the file is replaced atomically.
Result<void> add_to_claude(const Environment& env, const std::filesystem::path& exe);
// The whole add command: the executable must exist first.
Result<void> add_claude(const Environment& env);
// Removes the server entry when the file holds it; a file that cannot be read is left alone.
Result<void> remove_claude(const Environment& env);

// Pretty JSON with two-space indentation (members in byte order of their names).
std::string pretty(const nlohmann::json& value);

}  // namespace tavelin::desktop::mcp_setup
