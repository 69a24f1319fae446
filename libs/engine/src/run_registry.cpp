#include "run_registry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tavelin/engine.hpp"

namespace tavelin::run_registry {
namespace {

struct Registry {
    std::mutex mutex;
    bool ending = false;
    std::set<std::filesystem::path> files;
    std::set<pid_t> children;
};

// Never destroyed: a run on another thread may still use it while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

Lock::Lock() : lock_(registry().mutex) {}

bool Lock::ending() const { return registry().ending; }
void Lock::add_file(const std::filesystem::path& p) { registry().files.insert(p); }
void Lock::drop_file(const std::filesystem::path& p) { registry().files.erase(p); }
bool Lock::holds(const struct stat& st) const {
    for (const auto& f : registry().files) {
        struct stat held;
        if (::lstat(f.c_str(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return true;
    }
    return false;
}
void Lock::add_child(pid_t pid) { registry().children.insert(pid); }
void Lock::drop_child(pid_t pid) { registry().children.erase(pid); }

void end_all() {
    Lock held;
    Registry& r = registry();
    r.ending = true;
    for (pid_t pid : r.children) ::kill(pid, SIGKILL);
    // A killed encoder could still be inside the call that creates its output file: wait until it
    // is gone. WNOWAIT leaves the child to the run that waits for it; one reaped meanwhile is ECHILD.
    for (pid_t pid : r.children) {
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    for (const auto& f : r.files) ::unlink(f.c_str());
    r.files.clear();
}

}  // namespace tavelin::run_registry

namespace tavelin {

void end_runs_for_exit() { run_registry::end_all(); }

}  // namespace tavelin
