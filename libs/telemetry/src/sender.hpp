// The uploader owned by the telemetry thread: the buffer of unsent events and one POST per flush.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavelin/http.hpp"
#include "tavelin/telemetry.hpp"

namespace tavelin::telemetry {

inline constexpr size_t kRetainedEvents = 500;

struct Sender {
    std::unique_ptr<http::Client> client;
    std::chrono::milliseconds request_timeout{10'000};  // the whole exchange, up to the response head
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
    // newest kRetainedEvents. The answer is settled by its status line and header fields; its body is
    // not read. Nothing happens when disabled or empty.
    void flush();
};

}  // namespace tavelin::telemetry
