#include "http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <stdexcept>

namespace tavelin::test {

struct HttpRecorder::Impl {
    Mode mode;
    int port = 0;
    httplib::Server server;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

HttpRecorder::HttpRecorder(int status, Mode mode) : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    if (mode == Mode::Answer) {
        impl_->server.Post(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req.method, req.path, req.get_header_value("content-type"), req.body});
                ++connections_;
            }
            changed_.notify_all();
            res.status = status;
        });
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
        if (impl_->port <= 0) throw std::runtime_error("cannot bind a test server");
        impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
        while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    // A server that hangs up on every connection needs a socket of its own.
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a test socket");
    impl_->port = ntohs(addr.sin_port);
    impl_->thread = std::thread([this] {
        while (!impl_->stopping) {
            pollfd p{impl_->listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(impl_->listen_fd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 1000) > 0) (void)::read(c, buf, sizeof buf);  // the request head, unanswered
            ::close(c);
            ++connections_;
            changed_.notify_all();
        }
    });
}

HttpRecorder::~HttpRecorder() {
    impl_->stopping = true;
    if (impl_->mode == Mode::Answer) impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

std::string HttpRecorder::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> HttpRecorder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpRecorder::wait_for(size_t n, std::chrono::seconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return static_cast<size_t>(connections_.load()) >= n; });
}

}  // namespace tavelin::test
