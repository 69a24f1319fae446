// The back end's start and end: start-up clears what repairs of killed runs left in the cache, and
// the orderly shutdown of the tests ends a running repair and its worker without leaving anything.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "headless_host.hpp"
#include "recordings.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".tavelin-")) names.push_back(n);
    }
    return names;
}

TEST(BackEndLifetime, StartUpRemovesTheLoudnessFilesOfRunsThatAreGone) {
    const std::string dead = ".tavelin-" + std::to_string(dead_pid()) + ".f32.tmp";
    // The init process has run since boot: a file named for it, written now, may be a running job's.
    const std::string running = ".tavelin-1.f32.tmp";
    BackendUnderTest b([&](HeadlessHost& host) {
        std::ofstream(*host.app_cache_dir() / dead) << "1.3 GB of samples";
        std::ofstream(*host.app_cache_dir() / running) << "samples";
    });
    EXPECT_EQ(temporaries(*b.host.app_cache_dir()), std::vector<std::string>{running});
}

TEST(BackEndLifetime, ShutdownEndsARunningRepairAndJoinsTheWorker) {
    const fs::path in = Recordings::get().long_tone();
    BackendUnderTest b;
    b.wait_ready();
    const fs::path out_dir = b.host.root() / "out";
    fs::create_directories(out_dir);
    const fs::path cache_dir = *b.host.app_cache_dir();
    const std::string args = "{\"input\":" + quoted(in) + ",\"output\":" + quoted(out_dir / "out.flac") +
                             ",\"recipe\":" + recipe_json("podcast") + "}";
    ASSERT_TRUE(b("start_job", args).ok);
    ASSERT_TRUE(b.host.wait_event("tavelin:progress"));
    EXPECT_FALSE(temporaries(out_dir).empty());
    EXPECT_FALSE(temporaries(cache_dir).empty());
    b.backend.reset();  // returns once the worker has ended
    const auto done = b.host.events_named("tavelin:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].payload.find("\"cancelled\":true"), std::string::npos) << done[0].payload;
    EXPECT_EQ(b.host.events().back().payload, R"({"state":"ready","message":null})");
    EXPECT_EQ(temporaries(out_dir), std::vector<std::string>{});
    EXPECT_EQ(temporaries(cache_dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out_dir / "out.flac"));
}

}  // namespace
}  // namespace tavelin::test
