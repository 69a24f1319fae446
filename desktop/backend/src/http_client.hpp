// A small blocking HTTP GET client over libcurl for the engine download and the update check.
// Every address, redirect targets included, must pass check_url_transport (https, or plain http to a
// loopback host); certificates are verified; no time-out; bodies arrive in chunks as they come.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::desktop::http {

struct ResponseHead {
    long status = 0;
    // "404 Not Found": the number and its standard reason phrase (just the number when it has none).
    std::string status_text() const;
};

// Receives the final response (after redirects). An error from either call stops the transfer and is
// handed back as the outcome's stop reason.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual Result<void> on_head(const ResponseHead& head) = 0;
    virtual Result<void> on_data(std::string_view chunk) = 0;
};

struct Outcome {
    enum class Kind {
        Complete,    // the whole body arrived
        SendFailed,  // no final response: address refused, connection, TLS, too many redirects
        BodyFailed,  // the final response's body broke off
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

    // GET `url` with extra request header lines ("Range: bytes=10-"). Connections are kept between calls.
    Outcome get(const std::string& url, const std::vector<std::string>& headers, ResponseSink& sink);

    // A set flag ends a running transfer as SendFailed/BodyFailed; for shutting down, not for pausing.
    void set_abort_flag(std::shared_ptr<const std::atomic<bool>> flag) { abort_ = std::move(flag); }

private:
    void* curl_ = nullptr;
    std::shared_ptr<const std::atomic<bool>> abort_;
};

// The standard reason phrase of a status code, empty when there is none.
std::string_view reason_phrase(long status);

}  // namespace tavelin::desktop::http
