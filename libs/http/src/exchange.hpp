// One request's exchange as libcurl reports it: header blocks (interim 1xx, redirects, the final
// response, trailers) and body chunks, with the final response handed to the sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tavelin/http.hpp"

namespace tavelin::http {

class Exchange {
public:
    Exchange(ResponseSink& sink, const std::atomic<bool>* abort, bool read_body, bool follow_redirects)
        : sink_(sink), abort_(abort), read_body_(read_body), follow_redirects_(follow_redirects) {}

    // libcurl's callbacks: bytes taken (anything else ends the transfer) and go on (zero) or stop.
    std::size_t on_header_line(std::string_view line);
    std::size_t on_body(std::string_view chunk);
    int on_progress();

    bool head_delivered() const { return head_delivered_; }
    bool settled_at_head() const { return settled_at_head_; }
    bool redirect() const { return redirect_; }
    std::optional<Error>& stop_reason() { return stop_reason_; }

private:
    ResponseSink& sink_;
    const std::atomic<bool>* abort_;
    bool read_body_;
    bool follow_redirects_;
    ResponseHead block_;
    bool block_has_location_ = false;
    bool redirect_ = false;
    bool head_delivered_ = false;
    bool settled_at_head_ = false;
    std::optional<Error> stop_reason_;
};

}  // namespace tavelin::http
