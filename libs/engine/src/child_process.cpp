#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "run_registry.hpp"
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

// Reports the errno of a failed exec to the parent through a close-on-exec pipe, then exits.
[[noreturn]] void exec_failed(int report_fd) {
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         Stdio in, Stdio out, Stdio err) {
    ChildProcess child;
    UniqueFd child_ends[3];  // the ends the child gets; closed here once it has started
    const Stdio modes[3] = {in, out, err};
    UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] == Stdio::Null) {
            const int null_fd = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (null_fd < 0) return os_error(errno);
            child_ends[fd] = UniqueFd(null_fd);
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
    }
    auto report = make_pipe();
    if (!report) return std::move(report).error();
    auto& [report_read, report_write] = *report;

    // Everything the child needs is built before fork: after it, the child only makes system calls.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    const std::string prog = program.native();
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int stdio_fds[3];
    for (int fd = 0; fd < 3; ++fd) stdio_fds[fd] = child_ends[fd].get();
    const int report_fd = report_write.get();
    const pid_t parent = ::getpid();

    // Recorded as it starts, so the end of the program finds every child (the child itself never
    // leaves this scope: it execs or exits).
    run_registry::Lock registry;
    if (registry.ending()) return Error("the program is ending");
    const pid_t pid = ::fork();
    if (pid < 0) return os_error(errno);
    if (pid == 0) {
        // Dies with its caller, so no child is left running (or blocked) when the program is
        // killed. A caller that is already gone has missed the signal: stop here instead.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd) {
            // dup2 onto itself would keep close-on-exec set; the ends are never 0..2 but be safe.
            if (stdio_fds[fd] == fd) {
                if (::fcntl(fd, F_SETFD, 0) != 0) exec_failed(report_fd);
            } else if (::dup2(stdio_fds[fd], fd) < 0) {
                exec_failed(report_fd);
            }
        }
        // SIGPIPE back at its default action and nothing blocked; other dispositions are inherited.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(prog.c_str(), argv.data(), environ);
        exec_failed(report_fd);
    }
    registry.add_child(pid);
    registry.unlock();
    child.pid_ = pid;
    report_write.reset();
    for (auto& end : child_ends) end.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        (void)child.wait();
        return os_error(child_errno);
    }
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
    // Forgotten by the registry while it is still a zombie: once reaped, its pid may belong to
    // another process, which the end of the program must not kill.
    siginfo_t info;
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return os_error(errno);
    run_registry::Lock().drop_child(pid_);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    pid_ = -1;
    if (reaped < 0) return os_error(errno);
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

Result<StopSignal> StopSignal::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return os_error(errno);
    return StopSignal(UniqueFd(fd));
}

void StopSignal::raise() {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::raised() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

Result<CollectedOutput> run_collect(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const StopSignal* stop) {
    const Error stopped("stopped");
    if (stop && stop->raised()) return stopped;
    auto child = ChildProcess::spawn(program, args, Stdio::Null, Stdio::Pipe, Stdio::Pipe);
    if (!child) return std::move(child).error();
    CollectedOutput result;
    // The stop signal is watched beside the pipes; the child is killed and reaped by its
    // destructor on the way out.
    pollfd fds[3] = {{child->stdout_pipe().get(), POLLIN, 0},
                     {child->stderr_pipe().get(), POLLIN, 0},
                     {stop ? stop->fd() : -1, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    std::string buf(65536, '\0');
    while (open_count > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (fds[2].revents & POLLIN) return stopped;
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
