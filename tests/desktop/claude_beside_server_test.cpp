// The Claude Desktop commands in a program that has tavelin-mcp beside it, as an installed app
// has: the entry they write starts a server that answers as "hollowick-tavelin".
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "claude_fixture.hpp"
#include "server_process.hpp"

namespace tavelin::test {
namespace {

// server is the path mcp_binary() reports, and the expected snippet and registered command are
// built from it.
class BesideServer : public ClaudeFixture {
protected:
    fs::path server = mcp_binary();
};

// The fixture creates no folder under APPDATA, so both flags are false while exe and a pretty
// snippet name the server path.
TEST_F(BesideServer, InfoOffersTheSnippetForTheServerBesideTheApp) {
    const auto reply = call(*backend, "mcp_info");
    ASSERT_TRUE(reply.ok);
    const std::string snippet = "{\n  \"mcpServers\": {\n    \"hollowick-tavelin\": {\n      \"command\": \"" +
                                server.string() + "\"\n    }\n  }\n}";
    EXPECT_EQ(
        reply.text,
        desktop::to_compact(desktop::Json{
            {"exe", server.string()}, {"claudeInstalled", false}, {"claudeConfigured", false}, {"snippet", snippet}}));
}

// With no client folder, adding is refused with the install message, and APPDATA itself is not
// created.
TEST_F(BesideServer, AddWithoutClaudeNamesItsDownloadPage) {
    const auto reply = call(*backend, "mcp_add_claude");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(
        reply.text.starts_with("Claude Desktop does not seem to be installed (no Claude folder in AppData). "
                               "Install it from https://"))
        << reply.text;
    EXPECT_TRUE(reply.text.ends_with(", or use the config snippet with another MCP client.")) << reply.text;
    EXPECT_FALSE(fs::exists(appdata));
}

// Creating the config's parent folder marks the client as installed, so add succeeds and info
// reports it installed and configured.
TEST_F(BesideServer, RegisteredEntryStartsTheServerAndRemovalTakesItOut) {
    fs::create_directories(config.parent_path());
    const auto add = call(*backend, "mcp_add_claude");
    ASSERT_TRUE(add.ok) << add.text;
    EXPECT_EQ(add.text, "null");
    EXPECT_NE(call(*backend, "mcp_info").text.find(R"("claudeInstalled":true,"claudeConfigured":true)"),
              std::string::npos);

    // Start the server the way Claude Desktop does: the entry's command, nothing else.
    const auto written = nlohmann::json::parse(read_file(config));
    ServerOptions options;
    options.binary = written.at("mcpServers").at("hollowick-tavelin").at("command").get<std::string>();
    // The written command is run with nothing but one initialize request on a single stdin line.
    const auto run =
        run_server(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                   "\n",
                   options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the first line of stdout is parsed as the reply.
    const auto answer = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    EXPECT_EQ(answer.at("result").at("serverInfo").at("name"), "hollowick-tavelin");

    const auto remove = call(*backend, "mcp_remove_claude");
    ASSERT_TRUE(remove.ok) << remove.text;
    // Removal leaves an empty server object, and info then reports not configured.
    EXPECT_EQ(read_file(config), "{\n  \"mcpServers\": {}\n}");
    EXPECT_NE(call(*backend, "mcp_info").text.find(R"("claudeConfigured":false)"), std::string::npos);
}

}  // namespace
}  // namespace tavelin::test
