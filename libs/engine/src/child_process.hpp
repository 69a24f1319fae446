// Child processes started with an explicit argument list (never a shell), with pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// How a child's standard stream is connected.
enum class Stdio { Null, Pipe };

// A raw wait status.
struct ExitStatus {
    int raw = 0;
    bool success() const;
    // "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
    std::string text() const;
};

// Ignores SIGPIPE in this process once, so a write to a dead child fails with EPIPE instead.
void ignore_sigpipe();

// A path as one command-line argument: a relative path starting with "-" gets "./" in front, so it
// can never be read as an option; so does a relative path holding ":", which ffmpeg would take
// for a protocol such as "http:" or "pipe:".
std::string path_arg(const std::filesystem::path& p);

class ChildProcess {
public:
    // Starts `program` with `args` (argv[1..]); the child gets SIGPIPE at its default disposition
    // and is killed when the thread that started it ends (with the program, by a crash or a kill).
    // Returns the OS error when the program cannot be started.
    static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      Stdio in, Stdio out, Stdio err);

    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child neither waited for nor killed is killed and reaped here, so none is left behind.
    ~ChildProcess();

    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    bool waited() const { return pid_ <= 0; }
    // Waits for the child to exit (once).
    Result<ExitStatus> wait();
    // SIGKILL when not yet waited for, then wait; never fails.
    void kill_and_wait();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    UniqueFd in_, out_, err_;
};

struct CollectedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Lets one thread end a run_collect another is blocked in. A descriptor of its own, so the
// waiting poll wakes at once.
class StopSignal {
public:
    static Result<StopSignal> create();
    // Thread-safe; once raised, it stays raised.
    void raise();
    bool raised() const;
    int fd() const { return fd_.get(); }

private:
    explicit StopSignal(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Runs the program with stdin from the null device and collects stdout and stderr whole.
// The error is the OS error of starting or waiting. Once `stop` is raised the child is killed and
// reaped, and the error is "stopped"; raised before, no child starts.
Result<CollectedOutput> run_collect(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const StopSignal* stop = nullptr);

}  // namespace tavelin
