#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tavelin/text.hpp"

extern char** environ;

namespace tavelin {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        const int sig = WTERMSIG(raw);
        std::string s = "signal: " + std::to_string(sig);
        if (const char* name = sigabbrev_np(sig)) s += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(raw)) s += " (core dumped)";
        return s;
    }
    return "unrecognized wait status: " + std::to_string(raw);
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string path_arg(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // ffmpeg reads "name:rest" as a protocol (http:, pipe:, concat:...); "./" keeps it a file.
    if (!s.empty() && s[0] != '/' && (s[0] == '-' || s.find(':') != std::string::npos)) return "./" + s;
    return s;
}

namespace {

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// A pipe whose ends are both close-on-exec, so no other child inherits them.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the posix_spawn attribute objects for one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         Stdio in, Stdio out, Stdio err) {
    SpawnSetup setup;
    ChildProcess child;
    UniqueFd child_ends[3];  // the ends the child gets; closed here once it has started
    const Stdio modes[3] = {in, out, err};
    UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            continue;
        }
        auto p = make_pipe();
        if (!p) return std::move(p).error();
        auto& [read_end, write_end] = *p;
        if (fd == 0) {
            child_ends[fd] = std::move(read_end);
            *parent_ends[fd] = std::move(write_end);
        } else {
            child_ends[fd] = std::move(write_end);
            *parent_ends[fd] = std::move(read_end);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
    }

    // The child starts with SIGPIPE at its default action and nothing blocked.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    const std::string prog = program.native();
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return os_error(rc);
    child.pid_ = pid;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {
    o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        kill_and_wait();
        pid_ = o.pid_;
        o.pid_ = -1;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

Result<ExitStatus> ChildProcess::wait() {
    if (pid_ <= 0) return Error("child already waited for");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    pid_ = -1;
    return ExitStatus{status};
}

void ChildProcess::kill_and_wait() {
    in_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait();
        pid_ = -1;
    }
    out_.reset();
    err_.reset();
}

Result<CollectedOutput> run_collect(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto child = ChildProcess::spawn(program, args, Stdio::Null, Stdio::Pipe, Stdio::Pipe);
    if (!child) return std::move(child).error();
    CollectedOutput result;
    pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    std::string buf(65536, '\0');
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                sinks[i]->append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;
                --open_count;
            } else if (errno != EINTR) {
                return os_error(errno);
            }
        }
    }
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    auto status = child->wait();
    if (!status) return std::move(status).error();
    result.status = *status;
    return result;
}

}  // namespace tavelin
