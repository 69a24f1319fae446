// Real HTTP servers on 127.0.0.1 for the back end's network tests: cpp-httplib for well-behaved
// answers (it serves byte ranges itself), and a raw socket server for scripted misbehaviour (a Range
// ignored, a body that breaks off, a body that trickles in, one that never ends).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavelin::test {

struct SeenRequest {
    std::string path;
    std::optional<std::string> range;  // the Range header, when sent
};

// cpp-httplib on a free loopback port. Add routes through routes() before start().
class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    httplib::Server& routes() { return server_; }
    void start();
    std::string url() const;  // "http://127.0.0.1:{port}"
    std::vector<SeenRequest> requests() const;

    // Serves each body at "{prefix}/{name}" (Range requests answered 206 by the library).
    void serve_files(const std::string& prefix, const std::map<std::string, std::string>& files);

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

struct RawRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::optional<std::string> header(const std::string& lower_name) const;
};

// One scripted answer; the connection is closed after it.
struct RawReply {
    std::string status_line = "HTTP/1.1 200 OK";
    std::vector<std::string> headers;  // extra header lines, without CRLF
    std::string body;
    std::optional<std::size_t> declared_length;  // Content-Length to announce; default body.size()
    bool send_length = true;                     // false: no Content-Length (body ends at close)
    std::size_t piece = 0;                       // send the body in pieces of this size (0: at once)
    std::chrono::milliseconds gap{0};            // pause between pieces
    std::size_t midway_at = 0;                   // after this many body bytes ...
    std::function<void()> midway;                // ... run this before sending the rest
    std::size_t stream_until = 0;                // more than body.size(): the body repeats until this
                                                 // many bytes went out or the client hung up
};

class RawHttpServer {
public:
    explicit RawHttpServer(std::function<RawReply(const RawRequest&)> answer);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:{port}"
    std::vector<RawRequest> requests() const;
    // Body bytes offered to clients over all replies so far: counted before each piece is sent, so
    // it is never below what a client can have read.
    std::size_t body_bytes_sent() const { return body_bytes_sent_.load(); }

private:
    void serve();
    void handle(int fd);

    std::function<RawReply(const RawRequest&)> answer_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::atomic<std::size_t> body_bytes_sent_{0};
};

// Deterministic bytes of a given length, different per seed.
std::string pattern_bytes(std::size_t length, unsigned seed);

}  // namespace tavelin::test
