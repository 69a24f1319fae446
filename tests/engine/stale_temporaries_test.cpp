// Temporary files of runs that ended without cleaning up (a killed program, a crash): the sweep
// removes those no live process can own, whatever their age, and never touches anything else; a
// program ending during a run leaves none behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "io_fixtures.hpp"
#include "pending_output.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;
using namespace std::chrono_literals;

// A process that runs until the test ends.
struct LiveProcess {
    pid_t pid = ::fork();
    LiveProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

void write_file(const fs::path& p, std::chrono::seconds age = 0s) {
    std::ofstream(p) << "samples";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::string f32_name(pid_t pid) { return ".tavelin-" + std::to_string(pid) + ".f32.tmp"; }
std::string part_name(pid_t pid, const std::string& tail) {
    return ".tavelin-part-" + std::to_string(pid) + "-" + tail;
}

TEST(StaleTemporaries, FilesOfGoneRunsGoWhateverTheirAgeThoseOfLiveRunsStay) {
    TempDir dir;
    const pid_t dead = dead_pid();
    ASSERT_EQ(::kill(dead, 0), -1);
    LiveProcess live;
    std::this_thread::sleep_for(50ms);  // the files below are written after it started
    const auto own = PendingOutput::create(dir / "mine.wav");
    ASSERT_TRUE(own.ok()) << own.error().to_string();

    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool kept;
        const char* why;
    };
    const std::vector<Case> cases = {
        {f32_name(dead), 0s, false, "its process is gone, though the file is new"},
        {part_name(dead, "0123456789ab.wav"), 0s, false, "its process is gone, though the file is new"},
        {part_name(dead, "cafe"), 0s, false, "an output without an extension"},
        {f32_name(live.pid), 0s, true, "its process is running"},
        {part_name(live.pid, "abc.flac"), 0s, true, "its process is running"},
        {f32_name(live.pid), 60s, false, "last written before its process started: another program has the id"},
        {f32_name(::getpid()), 0s, false, "named for this process but not made by it: an earlier process's"},
        {part_name(dead, "ABC.wav"), 0s, true, "not a name runs make"},
        {f32_name(dead) + ".bak", 0s, true, "not a name runs make"},
        {"tavelin-" + std::to_string(dead) + ".f32.tmp", 0s, true, "not a name runs make"},
    };
    // Cases naming the same file (the live process's f32 file, fresh and old) are run one at a time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.why);
        const fs::path p = dir / c.name;
        write_file(p, c.age);
        remove_stale_temporaries(dir.path());
        EXPECT_EQ(fs::exists(p), c.kept);
        EXPECT_TRUE(fs::exists(own->temp())) << "the running job's own file stays";
        fs::remove(p);
    }
}

TEST(StaleTemporaries, OnlyRegularFilesOfThisUserAreEverRemoved) {
    TempDir dir;
    const pid_t dead = dead_pid();
    const fs::path fifo = dir / f32_name(dead);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / part_name(dead, "1.wav");
    fs::create_directory(folder);
    const fs::path target = dir / "recording.wav";
    write_file(target);
    const fs::path link = dir / part_name(dead, "2.wav");
    fs::create_symlink(target, link);
    const fs::path others = dir / part_name(dead, "3.wav");
    write_file(others);
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }

    remove_stale_temporaries(dir.path());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
    if (can_chown) {
        EXPECT_TRUE(fs::exists(others)) << "another user's file";
    }
}

TEST(StaleTemporaries, ARunSweepsTheFoldersItWritesTo) {
    TempDir models, out_dir, temp_dir;
    auto engine = Engine::create(models.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    const fs::path in = make_tone(out_dir / "in.wav", 2.0);
    const pid_t dead = dead_pid();
    const fs::path left_part = out_dir / part_name(dead, "00ff.wav");
    const fs::path left_f32 = temp_dir / f32_name(dead);
    write_file(left_part);
    write_file(left_f32);

    Job job;
    job.recipe.loudness = -16.0;
    job.input = in;
    job.output = out_dir / "out.wav";
    job.temp_dir = temp_dir.path();
    const std::atomic<bool> never{false};
    const auto r = engine->run(job, {}, never);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(left_part));
    EXPECT_FALSE(fs::exists(left_f32));
}

bool has_temporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".tavelin-")) return true;
    }
    return false;
}

// The child processes of this process, from every thread.
std::vector<pid_t> own_children() {
    std::vector<pid_t> kids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;) kids.push_back(pid);
    }
    return kids;
}

// The program ends while a run is under way on another thread, as the desktop program does when its
// window closes: in a child process, which from then on refuses new runs.
TEST(EndRunsForExit, LeavesNoTemporaryFileNorChildAndRefusesNewRuns) {
    TempDir out_dir, temp_dir;
    const fs::path in = make_tone(out_dir / "in.flac", 600.0);
    const fs::path out = out_dir / "out.flac";
    EXPECT_EXIT(
        {
            // The denoiser keeps the run inside its network most of the time, as a real repair is.
            auto engine = Engine::create(shipped_models_dir());
            if (!engine) ::_exit(10);
            Job job;
            job.recipe.loudness = -16.0;
            job.recipe.denoise = 100.0f;
            job.input = in;
            job.output = out;
            job.temp_dir = temp_dir.path();
            const std::atomic<bool> never{false};
            std::atomic<bool> processing{false};
            std::thread([&] {
                (void)engine->run(
                    job, [&](double, Phase) { processing = true; }, never);
            }).detach();
            const auto until = std::chrono::steady_clock::now() + 300s;
            while (!(processing && has_temporary(out_dir.path()) && has_temporary(temp_dir.path()))) {
                if (std::chrono::steady_clock::now() > until) ::_exit(11);
                std::this_thread::sleep_for(10ms);
            }
            const std::vector<pid_t> kids = own_children();
            if (kids.size() < 2) ::_exit(12);  // the decoder and the encoder
            end_runs_for_exit();
            for (pid_t kid : kids) {
                if (!test::has_ended(kid)) ::_exit(13);
            }
            if (has_temporary(out_dir.path()) || has_temporary(temp_dir.path())) ::_exit(14);
            Job again = job;
            again.output = out_dir / "again.flac";
            if (engine->run(again, {}, never).ok() || has_temporary(out_dir.path())) ::_exit(15);
            ::_exit(0);  // the run is still on its thread: no destructors
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(has_temporary(out_dir.path()));
    EXPECT_FALSE(has_temporary(temp_dir.path()));
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tavelin
