/*
 * Exchange gathers libcurl's header lines into block_, starting over at each status line, and
 * judges the block at its blank line: interim 1xx blocks are skipped, a 3xx with Location is
 * marked as a redirect when redirects are followed, and anything else is the final head handed to
 * the sink. Body chunks reach the sink only after that head; earlier ones belong to skipped
 * blocks. on_progress checks the abort flag and gives the sink its wait calls. A return value that
 * differs from the bytes given, or a nonzero progress result, ends the transfer, and the recorded
 * flags let Client::send tell why.
 */
#include "exchange.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <string>

namespace tavelin::http {
namespace {

// Compares byte by byte ignoring case; strings of different lengths are never equal.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Trailing CR and LF are removed too, since each header line arrives with its line ending.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
    // The first matching field wins; later duplicates are not returned.
    for (const auto& [n, v] : fields) {
        if (equal_nocase(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::size_t Exchange::on_header_line(std::string_view line) {
    if (head_delivered_) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
        block_ = ResponseHead{};
        block_has_location_ = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. When
            // they do not parse, status stays 0 and the block is later skipped as interim.
            const auto digits = line.substr(sp + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), block_.status);
        }
        return line.size();
    }
    if (line != "\r\n" && line != "\n") {
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const auto name = trim(line.substr(0, colon));
            if (equal_nocase(name, "location")) block_has_location_ = true;
            block_.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
        }
        return line.size();
    }
    // End of a header block.
    if (block_.status < 200) return line.size();
    // A 3xx without a Location field is handed over as the final response.
    if (follow_redirects_ && block_.status >= 300 && block_.status < 400 && block_has_location_) {
        redirect_ = true;
        return line.size();
    }
    head_delivered_ = true;
    if (auto r = sink_.on_head(block_); !r) {
        stop_reason_ = std::move(r).error();
        // Returning 0 instead of the line length makes libcurl end the transfer.
        return 0;
    }
    if (!read_body_) {
        settled_at_head_ = true;
        return 0;  // ends the transfer; the body is not waited for
    }
    return line.size();
}

std::size_t Exchange::on_body(std::string_view chunk) {
    // Bodies of skipped blocks arrive before the final head and are discarded.
    if (!head_delivered_) return chunk.size();  // a redirect's own body
    if (auto r = sink_.on_data(chunk); !r) {
        stop_reason_ = std::move(r).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
}

int Exchange::on_progress() {
    // The abort flag is checked before everything else. After a stop or a head-only settlement,
    // on_wait is no longer called.
    if (abort_ && abort_->load()) return 1;
    if (stop_reason_ || settled_at_head_) return 0;
    if (auto r = sink_.on_wait(); !r) {
        stop_reason_ = std::move(r).error();
        return 1;
    }
    return 0;
}

}  // namespace tavelin::http
