// The settings file and the two commands that read and change it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "commands/dispatcher.hpp"
#include "headless_host.hpp"
#include "settings/settings.hpp"

namespace tavelin::test {
namespace {

// A backend over a fresh host and AppState with no worker; the shared status is put into the state
// before the backend is made from it.
struct SettingsBackend {
    HeadlessHost host;
    std::shared_ptr<desktop::AppState> state = std::make_shared<desktop::AppState>();
    std::unique_ptr<desktop::Backend> backend;
    SettingsBackend() {
        state->status = desktop::new_shared_status();
        backend = desktop::make_backend(host, state);
    }
    // Dereferences the host's config directory, so the host must still have one when this is
    // called.
    fs::path file() const { return *host.app_config_dir() / "settings.json"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        // Binary mode writes the case text byte for byte, which the later comparison with
        // read_file relies on.
        std::ofstream(file(), std::ios::binary) << text;
    }
};

TEST(Settings, FileContentsAndWhatTheyMean) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        const char* answer;
    };
    // Only a single well-formed UTF-8 JSON object with one boolean analytics member counts; a
    // repeated analytics key, a byte order mark, trailing text or nesting too deep (the outer
    // object plus 128 arrays is 129 levels) all read as null, while repeats of other keys and
    // trailing white space are accepted.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, R"({"analytics":null})"},
        {"false", "{\n  \"analytics\": false\n}", R"({"analytics":false})"},
        {"true, compact", R"({"analytics":true})", R"({"analytics":true})"},
        {"null", R"({"analytics":null})", R"({"analytics":null})"},
        {"empty object", "{}", R"({"analytics":null})"},
        {"extra members of any kind", R"({"theme":[1,{"a":2}],"analytics":false,"x":null})", R"({"analytics":false})"},
        {"wrong type", R"({"analytics":"no"})", R"({"analytics":null})"},
        {"given twice", R"({"analytics":false,"analytics":false})", R"({"analytics":null})"},
        {"given twice after another member given twice", R"({"x":1,"x":2,"analytics":false,"analytics":false})",
         R"({"analytics":null})"},
        {"given twice around other members given twice",
         R"({"analytics":false,"x":1,"x":2,"y":[],"y":{},"analytics":false})", R"({"analytics":null})"},
        {"another member given twice", R"({"x":1,"analytics":false,"x":2})", R"({"analytics":false})"},
        {"a byte order mark", "\xEF\xBB\xBF{\"analytics\":false}", R"({"analytics":null})"},
        {"nested deeper than 128", "{\"analytics\":false,\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
         R"({"analytics":null})"},
        {"trailing text", R"({"analytics":false} x)", R"({"analytics":null})"},
        {"trailing white space", "{\"analytics\":false}\n\t ", R"({"analytics":false})"},
        {"not an object", "[false]", R"({"analytics":null})"},
        {"not UTF-8", "{\"analytics\":false,\"n\":\"\xff\"}", R"({"analytics":null})"},
        {"empty", "", R"({"analytics":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend and config directory per case, so no file or state carries over.
        SettingsBackend s;
        if (c.text) s.write(*c.text);
        EXPECT_EQ(call(*s.backend, "get_settings").text, c.answer);
        if (c.text) {
            // Reading never rewrites the file, even when its contents are rejected.
            EXPECT_EQ(read_file(s.file()), *c.text) << "a bad file is left as it is";
        }
    }
}

TEST(Settings, SetAnalyticsOnAFreshInstallCreatesTheFile) {
    SettingsBackend s;
    // None of these directories exist yet; saving has to create every missing level.
    s.host.set_config_dir(s.host.root() / "deep" / "config");
    const fs::path file = s.host.root() / "deep" / "config" / "settings.json";
    // A successful set_analytics answers the text null.
    EXPECT_EQ(call(*s.backend, "set_analytics", R"({"enabled":true})").text, "null");
    // The saved form is fixed: two-space indent and no newline after the closing brace.
    EXPECT_EQ(read_file(file), "{\n  \"analytics\": true\n}");
    EXPECT_EQ(call(*s.backend, "get_settings").text, R"({"analytics":true})");
    // The in-memory settings change along with the file.
    EXPECT_EQ(s.state->settings.get().analytics, std::optional<bool>(true));
}

TEST(Settings, SaveKeepsOnlyAnalytics) {
    SettingsBackend s;
    s.write(R"({"theme":"dark","analytics":true})");
    EXPECT_EQ(call(*s.backend, "set_analytics", R"({"enabled":false})").text, "null");
    // Other members such as theme are not carried over: the file is rewritten with analytics
    // alone.
    EXPECT_EQ(read_file(s.file()), "{\n  \"analytics\": false\n}");
}

TEST(Settings, ReplacedAtomically) {
    SettingsBackend s;
    s.write("{\n  \"analytics\": true\n}");
    // A second name for the old file: a write in place would change what it shows.
    const fs::path old_link = s.host.root() / "old-settings";
    fs::create_hard_link(s.file(), old_link);
    EXPECT_EQ(call(*s.backend, "set_analytics", R"({"enabled":false})").text, "null");
    // The old name still shows true, so the save wrote a new file and moved it over the name
    // instead of rewriting the old one.
    EXPECT_EQ(read_file(old_link), "{\n  \"analytics\": true\n}");
    EXPECT_EQ(read_file(s.file()), "{\n  \"analytics\": false\n}");
    // A count of 1 shows the settings name now points at a different file from the hard link.
    EXPECT_EQ(fs::hard_link_count(s.file()), 1u);
    // Nothing else is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.file().parent_path())) ++entries;
    // The one entry is settings.json itself; no temporary file is left behind.
    EXPECT_EQ(entries, 1u);
    // The new file gets the usual permission bits, not a private temporary file's.
    struct stat st {};
    ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, the expected bits are 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Settings, SaveFailuresChangeNothingElse) {
    SettingsBackend s;
    // Memory holds true before the failing saves so that any change would show.
    s.state->settings.set({true});
    // The config directory cannot be created: its parent is a file.
    std::ofstream(s.host.root() / "blocker") << "x";
    // The parent of the config directory is a regular file, so creating the directory fails with
    // ENOTDIR.
    s.host.set_config_dir(s.host.root() / "blocker" / "config");
    const auto r = call(*s.backend, "set_analytics", R"({"enabled":false})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Not a directory");
    // A failed save leaves the in-memory settings as they were.
    EXPECT_EQ(s.state->settings.get().analytics, std::optional<bool>(true));

    s.host.set_config_dir(std::nullopt);
    const auto none = call(*s.backend, "set_analytics", R"({"enabled":false})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text, "cannot resolve the app config directory");
    // get_settings reads the file, and with no resolvable directory it answers null although
    // memory still holds true.
    EXPECT_EQ(call(*s.backend, "get_settings").text, R"({"analytics":null})");
    EXPECT_EQ(s.state->settings.get().analytics, std::optional<bool>(true));
}

TEST(Settings, ReadOnlyFileIsRefused) {
    SettingsBackend s;
    s.write("{\n  \"analytics\": true\n}");
    fs::permissions(s.file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folders are open to everyone, so only the file's own bits can refuse the change.
    for (fs::path p = s.file().parent_path(); p != s.host.root().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::all);
    // File permissions do not bind the super-user: then the command runs in a child as "nobody".
    const bool as_root = ::geteuid() == 0;
    // A non-root run does not fork: pid 0 sends it down the child branch in this same process.
    const pid_t pid = as_root ? ::fork() : 0;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed before the user, since after setuid the process may no longer
        // change its group.
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto r = call(*s.backend, "set_analytics", R"({"enabled":false})");
        // The in-memory analytics must still be empty, as nothing read the file into it before the
        // refused save.
        const bool refused = !r.ok && r.text == "Permission denied" && !s.state->settings.get().analytics.has_value();
        // _exit skips the test framework's teardown in the forked copy; the exit code alone
        // carries the result.
        if (as_root) ::_exit(refused ? 0 : 1);
        EXPECT_TRUE(refused) << r.text;
    } else {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as expected; 2: could not become nobody";
    }
    // Checked in the parent, or in the single process when not root: the file keeps its old
    // contents.
    EXPECT_EQ(read_file(s.file()), "{\n  \"analytics\": true\n}");
}

}  // namespace
}  // namespace tavelin::test
