// Odd things where the back end reads its small files: a folder, a FIFO, a file far too large.
// Start-up, the settings commands and the Claude Desktop registration read past each of them
// (defaults, nothing configured) without blocking, throwing or changing what is there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "claude_fixture.hpp"
#include "headless_host.hpp"
#include "settings/mcp_setup.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;

enum class Odd { Folder, Fifo, TooLarge };

const char* name_of(Odd k) {
    switch (k) {
        case Odd::Folder: return "folder";
        case Odd::Fifo: return "FIFO";
        case Odd::TooLarge: return "too large";
    }
    return "";
}

// `too_large` is content that would count if it were read: it is repeated past any sensible size.
void plant(Odd kind, const fs::path& p, const std::string& head, const std::string& filler, const std::string& tail) {
    fs::create_directories(p.parent_path());
    switch (kind) {
        case Odd::Folder: fs::create_directory(p); break;
        case Odd::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Odd::TooLarge: {
            std::ofstream out(p, std::ios::binary);
            out << head;
            for (size_t n = 0; n < (32u << 20); n += filler.size()) out << filler;
            out << tail;
            break;
        }
    }
}

bool still_there(Odd kind, const fs::path& p) {
    switch (kind) {
        case Odd::Folder: return fs::is_directory(p);
        case Odd::Fifo: return fs::is_fifo(p);
        case Odd::TooLarge: return fs::is_regular_file(p) && fs::file_size(p) > (32u << 20);
    }
    return false;
}

// Runs `fn` on a thread of its own and waits a bounded time: a read blocked on a FIFO fails the
// test instead of hanging it.
template <class Fn>
bool finishes(Fn fn, std::chrono::seconds bound = 120s) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    std::thread([fn = std::move(fn), done]() mutable {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(bound) == std::future_status::ready;
}

TEST(OddFiles, StartUpAndSettingsReadPastThemAll) {
    for (Odd kind : {Odd::Folder, Odd::Fifo, Odd::TooLarge}) {
        SCOPED_TRACE(name_of(kind));
        const auto prepare = [kind](HeadlessHost& host) {
            const fs::path cfg = *host.app_config_dir();
            // Each would count if it were read: statistics off, a valid id, queued events.
            plant(kind, cfg / "settings.json", "{\"analytics\":false,\"pad\":\"", "xxxxxxxx", "\"}");
            plant(kind, cfg / "telemetry-id", "", "0123456789abcdef", "");
            plant(kind, cfg / "telemetry-queue.jsonl", "", "{\"e\":\"queued\"}\n", "");
        };
        auto b = std::make_shared<std::unique_ptr<BackendUnderTest>>();
        ASSERT_TRUE(finishes([b, prepare] { *b = std::make_unique<BackendUnderTest>(prepare); }))
            << "start-up did not finish";
        BackendUnderTest& backend = **b;
        backend.wait_ready();
        const fs::path cfg = *backend.host.app_config_dir();

        desktop::CommandReply reply;
        ASSERT_TRUE(finishes([&] { reply = backend("get_settings"); })) << "get_settings did not answer";
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, R"({"analytics":null})");
        EXPECT_TRUE(still_there(kind, cfg / "settings.json"));
        // Saving goes through a new file put in place; only a folder stands in its way.
        const auto saved = backend("set_analytics", R"({"enabled":false})");
        if (kind == Odd::Folder) {
            EXPECT_FALSE(saved.ok);
            EXPECT_EQ(saved.text, "Is a directory");
        } else {
            EXPECT_TRUE(saved.ok) << saved.text;
            EXPECT_EQ(backend("get_settings").text, R"({"analytics":false})");
        }
    }
}

class OddClaudeConfig : public ClaudeFixture {};

TEST_F(OddClaudeConfig, IsNotConfiguredAndNeverTouched) {
    desktop::mcp_setup::Environment env;
    env.appdata = appdata.string();
    env.claude_download_url = "https://claude.example/download";
    const std::string entry = R"({"mcpServers":{"hollowick-tavelin":{"command":"/x"}},"pad":")";
    for (Odd kind : {Odd::Folder, Odd::Fifo, Odd::TooLarge}) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(config.parent_path());
        plant(kind, config, entry, "xxxxxxxx", "\"}");

        std::optional<desktop::mcp_setup::McpInfo> info;
        ASSERT_TRUE(finishes([&] { info = desktop::mcp_setup::mcp_info(env); })) << "mcp_info did not answer";
        EXPECT_TRUE(info->claude_installed);
        EXPECT_FALSE(info->claude_configured);

        desktop::CommandReply reply;
        ASSERT_TRUE(finishes([&] { reply = call(*backend, "mcp_info"); })) << "the command did not answer";
        EXPECT_TRUE(reply.ok);
        EXPECT_NE(reply.text.find("\"claudeConfigured\":false"), std::string::npos) << reply.text;

        Result<void> added = ok();
        ASSERT_TRUE(finishes([&] { added = desktop::mcp_setup::add_to_claude(env, "/srv/tavelin-mcp"); }));
        EXPECT_FALSE(added.ok());
        Result<void> removed = ok();
        ASSERT_TRUE(finishes([&] { removed = desktop::mcp_setup::remove_claude(env); }));
        EXPECT_TRUE(removed.ok());
        EXPECT_TRUE(still_there(kind, config));
    }
}

}  // namespace
}  // namespace tavelin::test
