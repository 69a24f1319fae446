#include "file_gate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace tavelin::test {

FileGate::FileGate(fs::path path, std::string content, std::function<void()> on_open)
    : path_(std::move(path)), content_(std::move(content)), on_open_(std::move(on_open)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    thread_ = std::thread([this] { serve(); });
}

FileGate::~FileGate() {
    stopping_ = true;
    thread_.join();
}

void FileGate::serve() {
    // A reader that stops early makes the writes fail with EPIPE, not kill the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A writer's non-blocking open fails with ENXIO until a reader has the FIFO open; the reader
    // meanwhile waits in its own open.
    int fd = -1;
    while (fd < 0) {
        if (stopping_) return;
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    opened_ = true;
    if (on_open_) on_open_();
    ::fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < content_.size();) {
        const ssize_t n = ::write(fd, content_.data() + at, content_.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace tavelin::test
