#include "http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <stdexcept>

namespace tavelin::test {

// stopping is atomic because the accept thread reads it while the destructor writes it; listen_fd
// stays -1 in Answer mode, so the destructor has nothing to close then.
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
        // The route matches every path and runs on httplib's worker threads; settle runs before
        // the handler returns, so the request is recorded before the reply goes out.
        impl_->server.Post(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
            settle(RecordedRequest{req.method, req.path, req.get_header_value("content-type"), req.body});
            res.status = status;
        });
        // bind_to_any_port returns the port the kernel chose; zero or less means the bind failed.
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
        if (impl_->port <= 0) throw std::runtime_error("cannot bind a test server");
        // The constructor returns only once is_running holds, so base_url can be used at once.
        impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
        while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    // Misbehaving servers need a socket of their own.
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port is left 0 so the kernel picks a free port, which getsockname then writes back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a test socket");
    impl_->port = ntohs(addr.sin_port);
    impl_->thread = std::thread([this, status] {
        while (!impl_->stopping) {
            pollfd p{impl_->listen_fd, POLLIN, 0};
            // The 50 ms poll bounds how long the destructor's join waits after stopping is set; a
            // timeout or error just re-checks the flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(impl_->listen_fd, nullptr, nullptr);
            if (c < 0) continue;
            // Drop mode reads at most one 4096-byte chunk, waiting up to a second, counts the
            // connection with no request recorded and closes it unanswered.
            if (impl_->mode == Mode::Drop) {
                char buf[4096];
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 1000) > 0) (void)::read(c, buf, sizeof buf);  // the request head, unanswered
                settle(std::nullopt);
            } else {
                answer_then_misbehave(c, status);
            }
            ::close(c);
        }
    });
}

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Reads one request (head and a body of its Content-Length); false when the client went away first.
bool read_request(int fd, RecordedRequest& out) {
    std::string data;
    char buf[4096];
    // Waits up to 10 s for data and appends what one read returns; false on timeout, poll error,
    // read error or end of stream.
    const auto more = [&] {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 10'000) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!more()) return false;
    const std::string head = data.substr(0, head_end);
    // For "POST /api/telemetry HTTP/1.1", sp1 is 4 and sp2 is 19, so the path is substr(5, 14),
    // "/api/telemetry".
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    out.method = head.substr(0, sp1);
    out.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // Starts at the CRLF ending the request line; each pass takes the text up to the next CRLF, or
    // to the end of the head for the last field. Names are lower-cased, so matching ignores case.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-type") out.content_type = value;
        if (name == "content-length") length = std::stoul(value);
    }
    // The body begins four bytes after head_end; with head_end 100 and length 30, 134 bytes are
    // needed. Without Content-Length the length stays 0 and the body is empty.
    while (data.size() < head_end + 4 + length)
        if (!more()) return false;
    out.body = data.substr(head_end + 4, length);
    return true;
}

}  // namespace

// The request is settled before any reply is sent. The head announces 1000 body bytes, but only
// six follow. MSG_NOSIGNAL stops a peer that already hung up from raising SIGPIPE.
void HttpRecorder::answer_then_misbehave(int fd, int status) {
    RecordedRequest req;
    if (!read_request(fd, req)) {
        settle(std::nullopt);
        return;
    }
    settle(std::move(req));
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " Reply\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"ok\":";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Returning lets the caller close the socket, so the body breaks off after its first bytes.
    if (impl_->mode == Mode::BodyBreaks) return;
    // Stalled: hold the connection until the client hangs up or the server stops.
    char buf[4096];
    // Reads and discards until the client hangs up, poll fails or the server stops.
    while (!impl_->stopping) {
        pollfd q{fd, POLLIN, 0};
        const int r = ::poll(&q, 1, 50);
        if (r < 0) return;
        if (r > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
}

// The flag is set first so the raw loop exits; the thread is joined before listen_fd is closed, so
// it never polls a closed descriptor.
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

int HttpRecorder::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Counts connections, not requests; in Answer mode each settle comes from a recorded POST, so the
// two agree. The predicate form survives spurious wakeups and returns false on timeout.
bool HttpRecorder::wait_for(size_t n, std::chrono::seconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return static_cast<size_t>(connections_) >= n; });
}

// Called before the client can see the answer or the close, so a test that has seen either also
// sees the connection counted and its request recorded. The count changes under the lock, so a
// waiter cannot miss the notification.
void HttpRecorder::settle(std::optional<RecordedRequest> request) {
    {
        std::lock_guard lock(mutex_);
        if (request) requests_.push_back(std::move(*request));
        ++connections_;
    }
    changed_.notify_all();
}

}  // namespace tavelin::test
