/*
 * Runs two loopback HTTP servers for tests. LocalHttpServer wraps cpp-httplib: a pre-routing
 * handler logs the path and Range header of each request, and start binds a free port, runs the
 * listen loop on its own thread and returns once it is running. RawHttpServer accepts connections
 * one at a time on its own thread, parses the request head by hand, logs it, asks the answer
 * callback for a RawReply and writes it out in pieces shaped by that reply. A pipe wakes its poll
 * loop for shutdown, and pattern_bytes supplies reproducible bodies.
 */
#include "http_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavelin::test {

LocalHttpServer::LocalHttpServer() {
    // Returning Unhandled passes the request on to routing, so this handler only logs, and it also
    // sees requests that match no route.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        SeenRequest seen{req.path, std::nullopt};
        if (req.has_header("Range")) seen.range = req.get_header_value("Range");
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(seen));
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

// stop makes listen_after_bind return, so the join below ends.
LocalHttpServer::~LocalHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LocalHttpServer::start() {
    // The OS picks the port; a non-positive result means the bind failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> LocalHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LocalHttpServer::serve_files(const std::string& prefix, const std::map<std::string, std::string>& files) {
    for (const auto& [name, body] : files) {
        // The body is captured by value, so the route outlives the caller's map; set_content lets
        // the library answer Range requests itself.
        server_.Get(prefix + "/" + name, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
    }
}

std::optional<std::string> RawRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

RawHttpServer::RawHttpServer(std::function<RawReply(const RawRequest&)> answer) : answer_(std::move(answer)) {
    // SOCK_CLOEXEC keeps processes spawned by the tests from inheriting the listening socket.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, which getsockname reads back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start the raw test server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    // The byte wakes serve's poll on the read end. The descriptors are closed only after the join,
    // so poll never loses them while it is still waiting on them.
    const char stop = 'x';
    (void)!::write(stop_pipe_[1], &stop, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawHttpServer::serve() {
    for (;;) {
        // Rebuilt on each pass because poll overwrites revents.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked before accept, so when a connection and a stop request are both ready,
        // stop wins.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are served serially: the next one waits until handle returns, which can
        // include its drain of up to 10 seconds.
        handle(fd);
        ::close(fd);
    }
}

namespace {

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; any error or
        // zero-byte send returns false.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    // Leading spaces and tabs are stripped, and a trailing \r as well; an all-blank value becomes
    // empty.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

void RawHttpServer::handle(int fd) {
    std::string head;
    char buf[4096];
    // Reads until the blank line ends the head and ignores any body bytes after it; a peer that
    // closes first gets no reply and is not logged.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    RawRequest req;
    size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    // For example, "GET /f HTTP/1.1" gives method "GET" and path "/f".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Walks the header lines until the empty line (pos == start); lines without a colon are
    // skipped, and a repeated name keeps its last value.
    for (;;) {
        const size_t start = pos + 2;
        pos = head.find("\r\n", start);
        if (pos == std::string::npos || pos == start) break;
        const std::string line = head.substr(start, pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    {
        std::lock_guard lock(mutex_);
        // The request is logged before the answer runs, so requests() lists it even if sending the
        // reply fails.
        requests_.push_back(req);
    }

    const RawReply reply = answer_(req);
    std::string out = reply.status_line + "\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    // declared_length may differ from the body size, so a reply can announce more or fewer bytes
    // than it sends.
    if (reply.send_length)
        out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(fd, out)) return;

    std::string_view body = reply.body;
    size_t sent = 0;
    // A piece size of 0 means the whole body is sent at once.
    const size_t piece = reply.piece ? reply.piece : body.size();
    while (sent < body.size()) {
        size_t n = std::min(piece, body.size() - sent);
        // Caps a piece so that it ends exactly at midway_at. With body 100, piece 30 and midway_at
        // 40, the pieces are 30 and 10, then midway runs, then 30 and 30. A midway_at of 0, or one
        // beyond the body, never triggers.
        if (reply.midway && sent < reply.midway_at) n = std::min(n, reply.midway_at - sent);
        body_bytes_sent_ += n;
        if (!send_all(fd, body.substr(sent, n))) return;
        sent += n;
        if (reply.midway && sent == reply.midway_at) reply.midway();
        // The gap falls only between pieces, never after the last one.
        if (sent < body.size() && reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
    }
    // Repeats the body from its start until stream_until total bytes are sent. With a 10-byte body
    // and stream_until 25, this sends 10 more and then 5. An empty body is excluded because it
    // would never advance.
    while (!body.empty() && sent < reply.stream_until) {
        const size_t n = std::min(body.size(), reply.stream_until - sent);
        body_bytes_sent_ += n;
        if (!send_all(fd, body.substr(0, n))) return;
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away (it closes its end when done).
    pollfd pfd{fd, POLLIN, 0};
    // Reads and discards until the client closes, an error occurs or 10 seconds pass with nothing
    // to read.
    while (::poll(&pfd, 1, 10'000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

std::string pattern_bytes(std::size_t length, unsigned seed) {
    std::string s(length, '\0');
    // The state is seeded from seed and then shifted and xored once per byte, with each byte taken
    // from its low 8 bits. The same seed and length always give the same bytes, and a shorter
    // length gives a prefix of a longer one.
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

}  // namespace tavelin::test
