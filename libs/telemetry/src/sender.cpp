#include "sender.hpp"

#include "event_forms.hpp"

namespace tavelin::telemetry {
namespace {

// Keeps the status of the response head; the body is never asked for.
class StatusOnly final : public http::ResponseSink {
public:
    Result<void> on_head(const http::ResponseHead& head) override {
        status = head.status;
        return ok();
    }
    std::optional<long> status;
};

// The response status, or none when no response came (bad URL, transport refused, connection or TLS
// failure, time-out).
std::optional<long> post_json(http::Client& client, const std::string& url, const std::string& body,
                              std::chrono::milliseconds timeout) {
    http::Request req;
    req.method = http::Request::Method::Post;
    req.url = url;
    req.headers = {"content-type: application/json"};
    req.body = body;
    req.timeout = timeout;
    req.read_body = false;
    StatusOnly sink;
    if (client.send(req, sink).kind != http::Outcome::Kind::Complete) return std::nullopt;
    return sink.status;
}

}  // namespace

void Sender::flush() {
    if (buffer.empty() || !enabled) return;
    const std::string body = batch_body(app, buffer, install_id, os, version);
    const auto status = client ? post_json(*client, endpoint, body, request_timeout) : std::nullopt;
    if (status && *status >= 200 && *status <= 299) {
        buffer.clear();
        return;
    }
    if (buffer.size() > kRetainedEvents)
        buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kRetainedEvents));
}

}  // namespace tavelin::telemetry
