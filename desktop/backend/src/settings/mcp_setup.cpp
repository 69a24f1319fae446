/*
 * Registers the tavelin-mcp server with Claude Desktop. The lookups start from an Environment: the
 * running executable (read from /proc/self/exe) and APPDATA. The server is the platform's
 * executable beside the program, and the configuration lies under APPDATA/Claude. The
 * configuration is read as sorted JSON that keeps number text, so other entries are written back
 * unchanged. `mcp_info` reports what was found. `add_to_claude` and `remove_claude` change only
 * this server's entry under "mcpServers", make every refusal before writing, and write through
 * write_file_atomically.
 */
#include "settings/mcp_setup.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "settings/atomic_file.hpp"
#include "tavelin/json.hpp"
#include "tavelin/regular_file.hpp"
#include "tavelin/text.hpp"

#ifndef TAVELIN_CLAUDE_DOWNLOAD_URL
#error "TAVELIN_CLAUDE_DOWNLOAD_URL must be set by the build"
#endif

namespace tavelin::desktop::mcp_setup {
namespace {

namespace fs = std::filesystem;
using Json = json::Sorted;

constexpr const char* kNotAnObject = "claude_desktop_config.json is not a JSON object; not touching it";
constexpr const char* kNoAppData = "cannot resolve %APPDATA%";
// Far beyond any real configuration; a larger file is left alone like an unreadable one.
constexpr size_t kMaxConfigBytes = 16 << 20;

// Anything read_regular_file refuses, such as a file over kMaxConfigBytes, becomes "none", the
// same as a missing file.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = read_regular_file(path, kMaxConfigBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Json server_entry(const fs::path& exe) { return Json{{"command", path_text(exe)}}; }

// Any other shape counts as not configured: a non-object root, a missing "mcpServers", or an
// "mcpServers" that is not an object.
bool holds_entry(const Json& root) {
    if (!root.is_object()) return false;
    const auto servers = root.find("mcpServers");
    return servers != root.end() && servers->is_object() && servers->contains(kServerEntryName);
}

}  // namespace

Environment Environment::current() {
    Environment env;
    std::error_code ec;
    // When the link cannot be read, `program` stays empty, so neither an executable nor a snippet
    // is reported.
    if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) env.program = std::move(self);
    // An empty APPDATA still counts as set.
    if (const char* appdata = std::getenv("APPDATA")) env.appdata = appdata;
    env.claude_download_url = TAVELIN_CLAUDE_DOWNLOAD_URL;
    return env;
}

std::optional<fs::path> exe_path(const Environment& env) {
    if (!env.program || !env.program->has_parent_path()) return std::nullopt;
    fs::path exe = env.program->parent_path() / kServerFileName;
    std::error_code ec;
    // is_regular_file follows links; an error reads as "not a regular file".
    if (!fs::is_regular_file(exe, ec)) return std::nullopt;
    return exe;
}

std::optional<fs::path> claude_config_path(const Environment& env) {
    if (!env.appdata) return std::nullopt;
    // An APPDATA of "/data" gives "/data/Claude/claude_desktop_config.json".
    return fs::path(*env.appdata) / "Claude" / "claude_desktop_config.json";
}

std::optional<Json> read_claude_config(const Environment& env) {
    const auto path = claude_config_path(env);
    if (!path) return std::nullopt;
    const auto text = read_text(*path);
    // Text that is not UTF-8 is refused before parsing, as if the file were missing.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // Other servers' numbers are written back digit for digit.
    auto parsed = json::parse<Json>(*text, {.keep_number_text = true});
    if (!parsed) return std::nullopt;
    return std::move(parsed->value);
}

McpInfo mcp_info(const Environment& env) {
    McpInfo info;
    const auto exe = exe_path(env);
    if (exe) info.exe = path_text(*exe);
    if (const auto config = claude_config_path(env)) {
        std::error_code ec;
        // "Installed" means only that the Claude folder exists; the configuration file may still
        // be missing.
        info.claude_installed = fs::is_directory(config->parent_path(), ec);
    }
    if (const auto root = read_claude_config(env)) info.claude_configured = holds_entry(*root);
    // The snippet is offered whenever the executable exists, whether or not Claude Desktop is
    // installed.
    if (exe) info.snippet = json::pretty(Json{{"mcpServers", {{kServerEntryName, server_entry(*exe)}}}});
    return info;
}

json::Ordered to_json(const McpInfo& info) {
    json::Ordered j;
    const auto text_or_null = [](const std::optional<std::string>& s) {
        return s ? json::Ordered(*s) : json::Ordered(nullptr);
    };
    j["exe"] = text_or_null(info.exe);
    j["claudeInstalled"] = info.claude_installed;
    j["claudeConfigured"] = info.claude_configured;
    j["snippet"] = text_or_null(info.snippet);
    return j;
}

Result<void> add_to_claude(const Environment& env, const fs::path& exe) {
    const auto path = claude_config_path(env);
    if (!path) return Error(kNoAppData);
    std::error_code ec;
    // This check comes before the file is read, so a missing Claude folder is reported as not
    // installed rather than as a bad file.
    if (!fs::is_directory(path->parent_path(), ec)) {
        return Error("Claude Desktop does not seem to be installed (no Claude folder in AppData). Install it from " +
                     env.claude_download_url + ", or use the config snippet with another MCP client.");
    }

    Json root = Json::object();
    // A missing file starts from an empty object. A file that exists but cannot be read, is not
    // UTF-8 or is not JSON is refused rather than overwritten.
    if (fs::exists(*path, ec)) {
        auto existing = read_claude_config(env);
        if (!existing) return Error(kNotAnObject);
        root = std::move(*existing);
    }
    // Valid JSON such as an array or a number is also refused.
    if (!root.is_object()) return Error(kNotAnObject);
    // A missing "mcpServers" is created; one of another type is refused below, untouched.
    if (!root.contains("mcpServers")) root["mcpServers"] = Json::object();
    Json& servers = root["mcpServers"];
    if (!servers.is_object()) return Error("the mcpServers entry in claude_desktop_config.json is not an object");
    // Any earlier entry under this name is replaced, so adding twice leaves one entry.
    servers[kServerEntryName] = server_entry(exe);

    return write_file_atomically(*path, json::pretty(root));
}

Result<void> add_claude(const Environment& env) {
    const auto exe = exe_path(env);
    if (!exe) return Error(std::string(kServerFileName) + " was not found next to the app. Reinstalling fixes this.");
    return add_to_claude(env, *exe);
}

Result<void> remove_claude(const Environment& env) {
    // Without APPDATA this is an error. A missing or unreadable file, or one without the entry,
    // returns success and is not written.
    if (!claude_config_path(env)) return Error(kNoAppData);
    auto root = read_claude_config(env);
    if (!root || !holds_entry(*root)) return ok();
    (*root)["mcpServers"].erase(kServerEntryName);
    // The path is computed again from the same Environment and gives the same value as the check
    // above.
    return write_file_atomically(*claude_config_path(env), json::pretty(*root));
}

}  // namespace tavelin::desktop::mcp_setup
