// Registering tavelin-mcp with Claude Desktop: the configuration file cases, each refusal leaving the
// file as it was, and the commands as the page calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "claude_fixture.hpp"
#include "settings/mcp_setup.hpp"

namespace tavelin::test {
namespace {

namespace mcp_setup = desktop::mcp_setup;

// Error text shared by every case whose file does not parse as a JSON object.
constexpr const char* kNotAnObject = "claude_desktop_config.json is not a JSON object; not touching it";

// Creates missing parent folders and writes the bytes unchanged in binary mode.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Names are sorted so comparisons do not depend on directory order and any stray temporary file
// shows up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Calls mcp_setup directly with an Environment whose program sits beside a fake server file and
// whose AppData is temporary; only tests that need it create the client folder.
class ClaudeRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app_dir);
        write_file(exe, "server");
        env.program = app_dir / "tavelin-desktop-app";
        env.appdata = (tmp.path() / "AppData" / "Roaming").string();
        // The download address the not-installed message must quote.
        env.claude_download_url = "https://claude.example/download";
    }
    fs::path claude_dir() const { return fs::path(*env.appdata) / "Claude"; }
    fs::path config() const { return claude_dir() / "claude_desktop_config.json"; }
    // The entry as the pretty writer lays it out: four-space indent for the key and six for the
    // command holding exe.
    std::string entry_text() const {
        return "    \"hollowick-tavelin\": {\n      \"command\": \"" + exe.string() + "\"\n    }";
    }

    TempDir tmp;
    fs::path app_dir = tmp.path() / "app";
    fs::path exe = app_dir / "tavelin-mcp";
    mcp_setup::Environment env;
};

// Without APPDATA, info still reports the server path with both flags false, and add and remove
// both fail with the same message.
TEST_F(ClaudeRegistration, WithoutAppDataNothingIsInstalledAndChangesAreRefused) {
    env.appdata.reset();
    const auto info = mcp_setup::mcp_info(env);
    EXPECT_FALSE(info.claude_installed);
    EXPECT_FALSE(info.claude_configured);
    EXPECT_EQ(info.exe, exe.string());
    EXPECT_EQ(mcp_setup::remove_claude(env).error().to_string(), "cannot resolve %APPDATA%");
    EXPECT_EQ(mcp_setup::add_claude(env).error().to_string(), "cannot resolve %APPDATA%");
}

// Without the server file, info has neither exe nor snippet, and add gives the missing-server
// message whether or not APPDATA is set.
TEST_F(ClaudeRegistration, MissingServerExecutableIsReportedBeforeAppDataIsLookedAt) {
    fs::remove(exe);
    const auto info = mcp_setup::mcp_info(env);
    EXPECT_FALSE(info.exe.has_value());
    EXPECT_FALSE(info.snippet.has_value());
    for (const bool with_appdata : {true, false}) {
        if (!with_appdata) env.appdata.reset();
        EXPECT_EQ(mcp_setup::add_claude(env).error().to_string(),
                  "tavelin-mcp was not found next to the app. Reinstalling fixes this.");
    }
    // A folder of that name, or a program path without a folder, is no server either.
    fs::create_directory(exe);
    // A directory at the server's path, a program path with no folder, and no program path all
    // give no server.
    EXPECT_FALSE(mcp_setup::exe_path(env).has_value());
    env.program = "tavelin-desktop-app";
    EXPECT_FALSE(mcp_setup::exe_path(env).has_value());
    env.program.reset();
    EXPECT_FALSE(mcp_setup::exe_path(env).has_value());
}

// A symlink at the server path to a file elsewhere is accepted, and the path reported is the
// link's, not its target's.
TEST_F(ClaudeRegistration, ServerReachedThroughALinkCounts) {
    const fs::path real = tmp.path() / "elsewhere" / "server-binary";
    write_file(real, "server");
    fs::remove(exe);
    fs::create_symlink(real, exe);
    EXPECT_EQ(mcp_setup::exe_path(env), exe);
}

// With no client folder, add refuses and creates nothing, not even AppData, while remove succeeds
// because there is no file.
TEST_F(ClaudeRegistration, NoClaudeFolderMeansNotInstalledAndNothingIsCreated) {
    const auto r = mcp_setup::add_claude(env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Claude Desktop does not seem to be installed (no Claude folder in AppData). Install it from "
              "https://claude.example/download, or use the config snippet with another MCP client.");
    EXPECT_FALSE(fs::exists(tmp.path() / "AppData"));
    EXPECT_FALSE(mcp_setup::mcp_info(env).claude_installed);
    EXPECT_TRUE(mcp_setup::remove_claude(env)) << "no file: nothing to remove";
}

// An empty folder gets a file holding only the server entry and nothing else beside it.
TEST_F(ClaudeRegistration, EmptyClaudeFolderGetsAFileHoldingOnlyTheServer) {
    fs::create_directories(claude_dir());
    ASSERT_TRUE(mcp_setup::add_claude(env));
    EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {\n" + entry_text() + "\n  }\n}");
    EXPECT_EQ(names_in(claude_dir()), std::vector<std::string>{"claude_desktop_config.json"});
    const auto info = mcp_setup::mcp_info(env);
    EXPECT_TRUE(info.claude_installed);
    EXPECT_TRUE(info.claude_configured);
}

// Other members and servers survive add and remove. The rewrite sorts keys at every depth, indents
// by two spaces and keeps non-ASCII text as it was.
TEST_F(ClaudeRegistration, OtherServersAndMembersAreKeptWithMembersSortedByName) {
    write_file(
        config(),
        R"({"zeta": 1, "mcpServers": {"other": {"command": "other.exe", "args": ["--x", "é"]}}, "alpha": {"b": null, "a": [1.5, true]}})");

    ASSERT_TRUE(mcp_setup::add_claude(env));
    const std::string with_entry =
        "{\n"
        "  \"alpha\": {\n"
        "    \"a\": [\n"
        "      1.5,\n"
        "      true\n"
        "    ],\n"
        "    \"b\": null\n"
        "  },\n"
        "  \"mcpServers\": {\n" +
        entry_text() +
        ",\n"
        "    \"other\": {\n"
        "      \"args\": [\n"
        "        \"--x\",\n"
        "        \"é\"\n"
        "      ],\n"
        "      \"command\": \"other.exe\"\n"
        "    }\n"
        "  },\n"
        "  \"zeta\": 1\n"
        "}";
    EXPECT_EQ(read_file(config()), with_entry);

    // A second add produces byte-identical output.
    ASSERT_TRUE(mcp_setup::add_claude(env));
    EXPECT_EQ(read_file(config()), with_entry) << "adding twice gives the same file";

    ASSERT_TRUE(mcp_setup::remove_claude(env));
    const std::string without_entry =
        "{\n"
        "  \"alpha\": {\n"
        "    \"a\": [\n"
        "      1.5,\n"
        "      true\n"
        "    ],\n"
        "    \"b\": null\n"
        "  },\n"
        "  \"mcpServers\": {\n"
        "    \"other\": {\n"
        "      \"args\": [\n"
        "        \"--x\",\n"
        "        \"é\"\n"
        "      ],\n"
        "      \"command\": \"other.exe\"\n"
        "    }\n"
        "  },\n"
        "  \"zeta\": 1\n"
        "}";
    EXPECT_EQ(read_file(config()), without_entry);
    EXPECT_FALSE(mcp_setup::mcp_info(env).claude_configured);
}

// An earlier entry with extra fields is replaced whole, not merged, and removing it leaves
// "mcpServers": {}.
TEST_F(ClaudeRegistration, EarlierEntryIsReplacedWholeAndRemovalLeavesAnEmptyServerList) {
    write_file(config(), R"({"mcpServers":{"hollowick-tavelin":{"command":"old.exe","args":["--old"],"env":{}}}})");
    EXPECT_TRUE(mcp_setup::mcp_info(env).claude_configured);
    ASSERT_TRUE(mcp_setup::add_claude(env));
    EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {\n" + entry_text() + "\n  }\n}");
    ASSERT_TRUE(mcp_setup::remove_claude(env));
    EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {}\n}");
}

// For every file that is not a JSON object, or whose mcpServers is not an object, add fails with
// the listed text and remove succeeds without writing. The bytes stay, no temporary file appears,
// and info reports installed but not configured.
TEST_F(ClaudeRegistration, FilesThatAreNotAJsonObjectAreRefusedAndKeepEveryByte) {
    const struct {
        const char* what;
        std::string bytes;
        const char* add_error;
    } cases[] = {
        {"an array", R"([{"mcpServers":{}}])", kNotAnObject},
        {"a trailing comma", "{\"mcpServers\": {},}\n", kNotAnObject},
        {"not UTF-8", "{\"name\": \"caf\xE9\"}", kNotAnObject},
        {"a byte-order mark", "\xEF\xBB\xBF{\"mcpServers\": {}}", kNotAnObject},
        {"empty", "", kNotAnObject},
        {"a string", "\"hello\"", kNotAnObject},
        {"nesting deeper than a reader allows", std::string(200, '[') + std::string(200, ']'), kNotAnObject},
        {"mcpServers holding a string", R"({"mcpServers": "none", "hollowick-tavelin": 1})",
         "the mcpServers entry in claude_desktop_config.json is not an object"},
        {"mcpServers holding null", R"({"mcpServers": null})",
         "the mcpServers entry in claude_desktop_config.json is not an object"},
        {"mcpServers holding an array", R"({"mcpServers": [{"hollowick-tavelin": {}}]})",
         "the mcpServers entry in claude_desktop_config.json is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(config(), c.bytes);
        const auto added = mcp_setup::add_claude(env);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().to_string(), c.add_error);
        EXPECT_TRUE(mcp_setup::remove_claude(env));
        EXPECT_EQ(read_file(config()), c.bytes);
        EXPECT_EQ(names_in(claude_dir()), std::vector<std::string>{"claude_desktop_config.json"});
        const auto info = mcp_setup::mcp_info(env);
        EXPECT_TRUE(info.claude_installed);
        EXPECT_FALSE(info.claude_configured);
    }
}

// Remove with no matching entry keeps the compact bytes and the same inode, so the file was not
// rewritten.
TEST_F(ClaudeRegistration, RemoveWithoutTheEntryWritesNothing) {
    const std::string original = R"({"mcpServers":{"other":{"command":"x"}}})";
    write_file(config(), original);
    struct stat before {};
    ASSERT_EQ(::stat(config().c_str(), &before), 0);
    ASSERT_TRUE(mcp_setup::remove_claude(env));
    struct stat after {};
    ASSERT_EQ(::stat(config().c_str(), &after), 0);
    EXPECT_EQ(read_file(config()), original) << "compact layout kept: the file was not rewritten";
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The config path is a link to a 0600 file elsewhere. Add must keep the link, put a new inode at
// the target through a rename, keep mode 0600 and leave no temporary file in the target's folder.
TEST_F(ClaudeRegistration, RewriteReplacesTheFileWholeKeepingItsPermissionsAndLinks) {
    // The configuration lives elsewhere and the Claude folder links to it, as some users keep it.
    const fs::path real = tmp.path() / "dotfiles" / "claude.json";
    write_file(real, R"({"mcpServers":{"other":{"command":"x"}}})");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_directories(claude_dir());
    fs::create_symlink(real, config());
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);

    ASSERT_TRUE(mcp_setup::add_claude(env));

    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_NE(read_file(real).find("hollowick-tavelin"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, never truncated in place";
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"claude.json"}) << "no temporary file left";
}

// Numbers in other members are written back with their original text, including values beyond
// 64-bit range, -0, exponent forms, trailing zeros and exponents that underflow a double.
TEST_F(ClaudeRegistration, OtherServersNumbersKeepTheirText) {
    for (const std::string n : {"123456789012345678901234567890", "18446744073709551616", "-0", "1E+2", "0.10",
                                "6998599.5570760965", "1e-400", "-7"}) {
        SCOPED_TRACE(n);
        write_file(config(), R"({"timeout": )" + n + R"(, "mcpServers": {"other": {"command": "x", "args": [)" + n +
                                 R"(], "env": {"N": )" + n + "}}}}");
        const std::string other =
            "    \"other\": {\n"
            "      \"args\": [\n"
            "        " +
            n +
            "\n"
            "      ],\n"
            "      \"command\": \"x\",\n"
            "      \"env\": {\n"
            "        \"N\": " +
            n +
            "\n"
            "      }\n"
            "    }\n";
        ASSERT_TRUE(mcp_setup::add_claude(env));
        EXPECT_EQ(read_file(config()),
                  "{\n  \"mcpServers\": {\n" + entry_text() + ",\n" + other + "  },\n  \"timeout\": " + n + "\n}");
        ASSERT_TRUE(mcp_setup::remove_claude(env));
        EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {\n" + other + "  },\n  \"timeout\": " + n + "\n}");
    }
}

// Runs `attempt` (empty answer: as expected) as a user the file permissions bind: the super-user is
// not bound by them, so then it runs in a child as "nobody".
void as_unprivileged_user(const std::function<std::string()>& attempt) {
    // A non-root user is bound by file modes, so the attempt runs in this process and must return
    // an empty string.
    if (::geteuid() != 0) {
        const std::string problem = attempt();
        EXPECT_EQ(problem, "");
        return;
    }
    // As root, a forked child drops to user and group 65534 and exits with 2 if that fails, 1 if
    // the attempt reported problems, or 0.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is set first, because once the user is no longer root, setgid would be
        // refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string problem = attempt();
        // The child's expectations cannot reach the parent's result, so problems go to stderr;
        // _exit skips the exit handlers inherited from the parent.
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        ::_exit(problem.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not as expected (see the child's output); 2: could not become nobody";
}

// A read-only file must make both add and remove fail with exactly "Permission denied", keeping
// its bytes, inode and 0444 mode, with no temporary file beside it.
TEST_F(ClaudeRegistration, ReadOnlyFileIsRefusedAndKeptAsItWas) {
    const std::string original = R"({"mcpServers":{"hollowick-tavelin":{"command":"old"}}})";
    write_file(config(), original);
    // Only the file loses write access: the loop after this opens every folder from the client
    // folder up to tmp.path() to all users.
    ASSERT_EQ(::chmod(config().c_str(), 0444), 0);
    // The folders are open to everyone, so only the file's own bits can refuse the change.
    for (fs::path p = claude_dir(); p != tmp.path().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::all);
    struct stat before {};
    ASSERT_EQ(::stat(config().c_str(), &before), 0);

    // Both calls run inside the attempt, and any success or any other message is added to the
    // returned problems.
    as_unprivileged_user([&] {
        std::string problems;
        for (const auto& [what, result] :
             {std::pair{"add", mcp_setup::add_claude(env)}, std::pair{"remove", mcp_setup::remove_claude(env)}}) {
            if (result)
                problems += std::string(what) + " succeeded; ";
            else if (result.error().to_string() != "Permission denied")
                problems += std::string(what) + ": " + result.error().to_string() + "; ";
        }
        return problems;
    });

    struct stat after {};
    ASSERT_EQ(::stat(config().c_str(), &after), 0);
    EXPECT_EQ(read_file(config()), original);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0444u);
    EXPECT_EQ(names_in(claude_dir()), std::vector<std::string>{"claude_desktop_config.json"});
}

// A dangling link at the config path makes add create the file the link ends at, while the link
// itself stays unchanged.
TEST_F(ClaudeRegistration, LinkToAMissingFileGetsThatFileCreated) {
    const fs::path elsewhere = tmp.path() / "dotfiles";
    const struct {
        const char* what;
        fs::path link;    // what the configuration path links to
        fs::path second;  // a further link at that place, when not empty
        fs::path target;  // where the file ends up
    } cases[] = {
        {"absolute link", elsewhere / "claude.json", {}, elsewhere / "claude.json"},
        {"relative link", "../../../dotfiles/claude.json", {}, elsewhere / "claude.json"},
        {"link to a link", elsewhere / "hop.json", "claude.json", elsewhere / "claude.json"},
    };
    // The relative case resolves from AppData/Roaming/Claude: three levels up is tmp.path(), so
    // the target is tmp.path()/dotfiles/claude.json, the same as the absolute case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(claude_dir());
        fs::remove_all(elsewhere);
        fs::create_directories(claude_dir());
        fs::create_directories(elsewhere);
        fs::create_symlink(c.link, config());
        if (!c.second.empty()) fs::create_symlink(c.second, elsewhere / "hop.json");
        // Confirms the link dangles before add runs.
        ASSERT_FALSE(fs::exists(config()));

        ASSERT_TRUE(mcp_setup::add_claude(env));
        EXPECT_TRUE(fs::is_symlink(config()));
        EXPECT_EQ(fs::read_symlink(config()), c.link);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target)));
        EXPECT_EQ(read_file(c.target), "{\n  \"mcpServers\": {\n" + entry_text() + "\n  }\n}");
        EXPECT_TRUE(mcp_setup::mcp_info(env).claude_configured);
    }

    // A link into a folder that does not exist is left dangling.
    fs::remove(config());
    // A link into a missing folder makes add fail with the system's "No such file or directory",
    // and neither the folder nor the link changes.
    fs::create_symlink(tmp.path() / "gone" / "claude.json", config());
    const auto r = mcp_setup::add_claude(env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "No such file or directory");
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

// The byte 0xFF in the folder name is shown as U+FFFD in exe and in the snippet, and to_json gives
// the same compact object as one built by hand.
TEST_F(ClaudeRegistration, SnippetIsPrettyJsonWithThePathAsLossyText) {
    const fs::path odd_dir = tmp.path() / "app \xFF dir";
    fs::create_directories(odd_dir);
    write_file(odd_dir / "tavelin-mcp", "server");
    env.program = odd_dir / "tavelin-desktop-app";
    const auto info = mcp_setup::mcp_info(env);
    const std::string shown = (tmp.path() / "app \uFFFD dir" / "tavelin-mcp").string();
    EXPECT_EQ(info.exe, shown);
    EXPECT_EQ(info.snippet, "{\n  \"mcpServers\": {\n    \"hollowick-tavelin\": {\n      \"command\": \"" + shown +
                                "\"\n    }\n  }\n}");
    EXPECT_EQ(
        desktop::to_compact(mcp_setup::to_json(info)),
        desktop::to_compact(desktop::Json{
            {"exe", shown}, {"claudeInstalled", false}, {"claudeConfigured", false}, {"snippet", *info.snippet}}));
}

// The commands as the page calls them, in this test program, which has no server beside it.
class ClaudeCommands : public ClaudeFixture {};

// This test program has no server beside it, so info gives null exe and snippet yet reads the
// existing entry as configured; add is refused, but remove still strips the entry.
TEST_F(ClaudeCommands, WithoutTheServerBesideTheAppInfoHasNoSnippetAndAddIsRefused) {
    write_file(config, R"({"mcpServers":{"hollowick-tavelin":{"command":"C:\\old\\tavelin-mcp.exe"}}})");
    const auto info = call(*backend, "mcp_info");
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.text, R"({"exe":null,"claudeInstalled":true,"claudeConfigured":true,"snippet":null})");

    const auto add = call(*backend, "mcp_add_claude");
    EXPECT_FALSE(add.ok);
    EXPECT_EQ(add.text, "tavelin-mcp was not found next to the app. Reinstalling fixes this.");

    const auto remove = call(*backend, "mcp_remove_claude");
    EXPECT_TRUE(remove.ok);
    EXPECT_EQ(remove.text, "null");
    EXPECT_EQ(read_file(config), "{\n  \"mcpServers\": {}\n}");
}

// APPDATA is unset after SetUp has built the back end, and info and remove both see the change.
TEST_F(ClaudeCommands, WithoutAppDataRemoveIsRefusedAndInfoSaysNotInstalled) {
    ::unsetenv("APPDATA");
    EXPECT_EQ(call(*backend, "mcp_info").text,
              R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
    const auto remove = call(*backend, "mcp_remove_claude");
    EXPECT_FALSE(remove.ok);
    EXPECT_EQ(remove.text, "cannot resolve %APPDATA%");
}

}  // namespace
}  // namespace tavelin::test
