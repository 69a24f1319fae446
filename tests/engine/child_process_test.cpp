// Child processes and the run registry: the end of the program signals every child it recorded, so
// a child must leave the record before its pid is free for another process.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "fixtures.hpp"
#include "run_registry.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

// Whether thread `tid` of this process is blocked in a futex wait (a mutex held elsewhere).
bool blocked_in_futex(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_futex;
}

// The registry is held while the child is waited for: the wait must reach the registry before it
// reaps, so the child is still a zombie (its pid not yet free) while the wait stands at the lock.
TEST(ChildProcess, IsForgottenByTheRegistryBeforeItIsReaped) {
    auto child = ChildProcess::spawn("/bin/true", {}, Stdio::Null, Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    pid_t pid = 0;
    {
        // The pid is private; the child's own /proc entry is found among this process's children.
        const auto children = children_of(::getpid());
        ASSERT_EQ(children.size(), 1u);
        pid = children[0].pid;
    }
    ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'Z'; })) << "the child never exited";

    std::atomic<pid_t> waiter{0};
    Result<ExitStatus> status = Error("not waited");
    std::thread t;
    {
        run_registry::Lock held;
        t = std::thread([&] {
            waiter = static_cast<pid_t>(::syscall(SYS_gettid));
            status = child->wait();
        });
        const bool at_the_lock = wait_until([&] { return waiter != 0 && blocked_in_futex(waiter); });
        EXPECT_TRUE(at_the_lock) << "the wait never reached the registry";
        if (at_the_lock) {
            EXPECT_EQ(process_state(pid), 'Z') << "reaped while the registry still lists it";
        }
    }
    t.join();
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_TRUE(status->success());
    EXPECT_EQ(process_state(pid), 0);
}

}  // namespace
}  // namespace tavelin
