// A small blocking HTTP client over libcurl. Every address, redirect targets included, must pass
// check_url_transport (https, or plain http to a loopback host); certificates are verified. Bodies
// arrive in chunks as they come; nothing is buffered here.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::http {

// The library's process-wide set-up, done once. A Client does it itself; a program that starts
// request threads calls it first on its own thread (the set-up must not race with other threads).
void global_init();

struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // the final response's header fields, in order

    // The first field of that name (any case), its value without surrounding white space.
    std::optional<std::string_view> field(std::string_view name) const;
    // "404 Not Found": the number and its standard reason phrase (just the number when it has none).
    std::string status_text() const;
};

// Receives the final response. An error from any call ends the transfer and comes back as the
// outcome's stop reason.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual Result<void> on_head(const ResponseHead& head) = 0;
    virtual Result<void> on_data(std::string_view) { return ok(); }
    // Called while the transfer runs, also while nothing arrives (then about once a second).
    virtual Result<void> on_wait() { return ok(); }
};

struct Request {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;      // extra header lines: "Range: bytes=10-"
    std::string body;                      // sent with Post
    std::chrono::milliseconds timeout{0};  // for the whole exchange; zero: none
    bool read_body = true;                 // false: the exchange is settled by the final response head
};
// A Get follows redirects (each address checked, at most 10 hops); a Post takes a 3xx as its answer.

struct Outcome {
    enum class Kind {
        Complete,    // the whole body arrived, or the head did when the body is not read
        SendFailed,  // no final response: address refused, connection, TLS, time-out, too many redirects
        BodyFailed,  // the final response's body broke off or ran out of time
        Stopped,     // the sink refused (stop_reason)
    };
    Kind kind = Kind::Complete;
    std::string client_error;          // SendFailed, BodyFailed
    std::optional<Error> stop_reason;  // Stopped
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when the library could not make a handle; every request then fails to send.
    bool usable() const { return curl_ != nullptr; }

    // One exchange. Connections are kept between calls.
    Outcome send(const Request& request, ResponseSink& sink);

    // A set flag ends a running transfer as SendFailed/BodyFailed; for shutting down, not for pausing.
    void set_abort_flag(std::shared_ptr<const std::atomic<bool>> flag) { abort_ = std::move(flag); }

private:
    void* curl_ = nullptr;
    std::shared_ptr<const std::atomic<bool>> abort_;
};

// The standard reason phrase of a status code, empty when there is none.
std::string_view reason_phrase(long status);

}  // namespace tavelin::http
