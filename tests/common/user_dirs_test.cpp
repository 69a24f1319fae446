// Per-user directories: the cache directory beside the config directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tavelin/user_dirs.hpp"

namespace tavelin {
namespace {

namespace fs = std::filesystem;

// Sets (or, with none, unsets) two variables for one case and restores them afterwards.
class TwoVars {
public:
    // Both variables are saved before either is changed, so the destructor can restore the state
    // from before the case, including a variable that was unset.
    TwoVars(const char* xdg, const char* home) {
        save("XDG_CACHE_HOME");
        save("HOME");
        put("XDG_CACHE_HOME", xdg);
        put("HOME", home);
    }
    // A saved nullopt becomes nullptr, which put turns into unsetenv, so a variable that was
    // absent beforehand is removed again.
    ~TwoVars() {
        for (const auto& [name, value] : saved_) put(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The 1 passed to setenv overwrites any existing value.
    static void put(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The cases show that XDG_CACHE_HOME is used only when it is absolute; a relative, empty or
// missing one falls back to HOME/.cache. No directory is returned when HOME is unset or empty and
// the XDG value cannot be used.
TEST(UserDirs, CacheDirectory) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases = {
        {"/x/cache", "/h", fs::path("/x/cache/com.hollowick.tavelin")},
        {"relative/cache", "/h", fs::path("/h/.cache/com.hollowick.tavelin")},
        {"", "/h", fs::path("/h/.cache/com.hollowick.tavelin")},
        {nullptr, "/h", fs::path("/h/.cache/com.hollowick.tavelin")},
        {nullptr, nullptr, std::nullopt},
        {"rel", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "<unset>") + " " + (c.home ? c.home : "<unset>"));
        // Scoped to one iteration, so each case starts from the restored environment.
        TwoVars env(c.xdg, c.home);
        EXPECT_EQ(app_cache_dir(), c.want);
    }
}

}  // namespace
}  // namespace tavelin
