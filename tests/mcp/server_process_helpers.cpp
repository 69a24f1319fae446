/*
 * Starts the server binary as a child with posix_spawn, its stdin, stdout and stderr each joined
 * to a pipe, and keeps the other ends for the test. send writes to stdin. read_line and
 * wait_for_exit both go through pump, which polls stdout and stderr together so a child blocked on
 * a full stderr pipe cannot stall a read of stdout. Bytes from stdout wait in out_buf_ until
 * read_line takes a whole line or wait_for_exit hands over the rest, while stderr piles up in
 * err_. A descriptor of -1 marks a stream as closed or ended, and wait_for_exit reaps the child
 * only once both outputs have ended.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

// The process's own environment, which the child inherits unless only_env is set.
extern char** environ;

namespace tavelin::test {

// TAVELIN_MCP_BINARY has to be defined when this file is compiled, as the path of the built
// server.
std::filesystem::path mcp_binary() { return TAVELIN_MCP_BINARY; }

namespace {

// Builds the child's NAME=value list. Each inherited entry whose name options.env mentions is
// dropped, whether env sets or removes it, and then each set value is appended. For example, with
// env {HOME: "/h", LANG: nullopt} the inherited HOME and LANG are both left out, and only HOME=/h
// comes back in. With only_env the inherited loop never runs, so the list holds only the set
// values.
std::vector<std::string> child_environment(const ServerOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; !options.only_env && *e; ++e) {
        const std::string entry = *e;
        // An entry with no '=' makes find return npos, so the whole entry is taken as the name.
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

}  // namespace

ServerProcess::ServerProcess(const ServerOptions& options) {
    signal(SIGPIPE, SIG_IGN);  // a server that died must fail send(), not end the test program
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps all six pipe ends out of the exec'd child; the dup2 actions below make fresh
    // copies on 0, 1 and 2, and those copies do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The directory change runs in the child before exec, so this process's working directory is
    // left as it is.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    const std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    // envp points into the strings of env, so env has to outlive the posix_spawn call.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string bin = options.binary.string();
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    // An ignored signal stays ignored across exec: ignored here for the spawn, then put back.
    std::vector<struct sigaction> kept(options.ignored_signals.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        // The old dispositions are saved in kept so they can be put back as soon as the spawn
        // returns.
        sigaction(options.ignored_signals[i], &ign, &kept[i]);
    }
    // posix_spawn reports failure through its return value rather than errno, which is why
    // strerror(rc) is used below.
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
    for (size_t i = 0; i < kept.size(); ++i) sigaction(options.ignored_signals[i], &kept[i], nullptr);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here so that, once the child exits, reads of stdout and stderr
    // see end of file instead of waiting on this process's own copies of the write ends.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    errfd_ = err[0];
    if (rc != 0) throw std::runtime_error(std::string("spawn ") + bin + ": " + std::strerror(rc));
}

// Kills any child that wait_for_exit has not reaped and then reaps it, so no zombie is left;
// streams already marked -1 are skipped.
ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, errfd_}) {
        if (fd >= 0) close(fd);
    }
}

void ServerProcess::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A pipe may accept only part of the bytes, so the loop writes the rest; an EINTR repeats
        // the same write.
        const ssize_t n = write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a child that has gone makes write fail with EPIPE, and that
        // failure arrives here as an exception.
        if (n < 0) throw std::runtime_error(std::string("write to server: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Waits up to timeout_s for either output to be readable, then does one read on each ready stream.
// A read that returns 0 (end of file) or fails closes that stream and sets it to -1, and poll then
// skips the negative descriptor. A poll interrupted by a signal counts as progress, so callers
// loop and work out their remaining time again.
bool ServerProcess::pump(double timeout_s) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_buf_, &err_};
    // The seconds are truncated to milliseconds, so a timeout of 0.0009 s polls with 0 and returns
    // at once.
    const int rc = poll(fds, 2, static_cast<int>(timeout_s * 1000));
    if (rc == 0) return false;
    if (rc < 0) return errno == EINTR;
    char buf[65536];
    int* owners[2] = {&out_, &errfd_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, because after the child's last write only a
        // read returning 0 reveals the end of output.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return true;
}

// Serves lines already buffered before reading more, so several lines from one read come back one
// per call. For example, a buffer holding "a\nb" returns "a" and keeps "b". Once stdout has ended,
// a last part with no line feed is never returned here and stays behind for wait_for_exit.
std::optional<std::string> ServerProcess::read_line(double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        const size_t lf = out_buf_.find('\n');
        if (lf != std::string::npos) {
            std::string line = out_buf_.substr(0, lf);
            out_buf_.erase(0, lf + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        // The time left is measured against a single deadline, so many short reads cannot stretch
        // the total past timeout_s.
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !pump(left)) return std::nullopt;
    }
}

// Setting -1 makes pump, read_line and the destructor treat stdout as ended.
void ServerProcess::drop_stdout() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

void ServerProcess::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Closing stdin first lets a server that reads until end of input exit on its own before the wait
// begins.
ServerRun ServerProcess::finish(double timeout_s) {
    close_input();
    return wait_for_exit(timeout_s);
}

// Drains both outputs until each reaches end of file, so the child never blocks on a full pipe,
// and only after that calls waitpid.
ServerRun ServerProcess::wait_for_exit(double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (out_ >= 0 || errfd_ >= 0) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !pump(left)) break;
    }
    ServerRun r;
    r.out = std::move(out_buf_);
    // err_ is copied rather than moved, so err() still returns the text after this call.
    r.err = err_;
    if (out_ >= 0 || errfd_ >= 0) return r;  // timed out: the destructor kills the child
    int status = 0;
    // The loop repeats waitpid only while a signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A pid_ of -1 tells the destructor the child has already been reaped, so it sends no kill.
    pid_ = -1;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

ServerRun run_server(std::string_view input, const ServerOptions& options) {
    ServerProcess p(options);
    p.send(input);
    return p.finish();
}

}  // namespace tavelin::test
