// The uploader owned by the telemetry thread: the buffer of unsent events and one POST per flush.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavelin/telemetry.hpp"

namespace tavelin::telemetry {

inline constexpr size_t kRetainedEvents = 500;

// A blocking HTTP client with an overall time-out per request.
class HttpClient {
public:
    // The HTTP library's process-wide set-up; once, on the thread that starts telemetry, before any
    // client exists (the library's initialisation is not safe to race with other threads).
    static void global_init();
    static std::unique_ptr<HttpClient> create(std::chrono::seconds timeout);
    ~HttpClient();
    // POSTs `body` as application/json; the response status, or none when no response came
    // (bad URL, transport refused, connection or TLS failure, time-out).
    std::optional<long> post_json(const std::string& url, const std::string& body);

private:
    explicit HttpClient(void* handle, std::chrono::seconds timeout);
    void* curl_;
    std::chrono::seconds timeout_;
};

struct Sender {
    std::unique_ptr<HttpClient> client;
    std::string endpoint;
    std::string version;
    std::string install_id;
    std::string os;
    std::vector<Event> buffer;
    std::filesystem::path queue_path;
    std::chrono::steady_clock::time_point started;
    std::string app;
    bool enabled = true;

    // Uploads the buffer once: a 2xx answer empties it; anything else keeps it, trimmed to the
    // newest kRetainedEvents. Nothing happens when disabled or empty.
    void flush();
};

}  // namespace tavelin::telemetry
