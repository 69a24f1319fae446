#include "tavelin/text.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace tavelin {
namespace {

// What a lead byte promises: the length of its sequence (1 for ASCII, 0 for a byte that cannot
// lead one) and the range of the byte after it, narrower after E0, ED, F0 and F4.
struct Lead {
    size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    Lead lead{0};
    if (c >= 0xE0 && c <= 0xEF) {
        lead.length = 3;
        if (c == 0xE0) lead.lo = 0xA0;
        if (c == 0xED) lead.hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        lead.length = 4;
        if (c == 0xF0) lead.lo = 0x90;
        if (c == 0xF4) lead.hi = 0x8F;
    }
    return lead;
}

bool continues(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const Lead lead = lead_of(b(i));
    if (lead.length <= 1) return lead.length;
    if (i + lead.length > s.size()) return 0;
    if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
    for (size_t k = 2; k < lead.length; ++k) {
        if (!continues(b(i + k))) return 0;
    }
    return lead.length;
}

// How many bytes an invalid sequence at s[i] spans: its lead byte plus the continuation bytes
// that were still acceptable (the "maximal subpart" rule of Unicode), at least one.
size_t invalid_span(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const Lead lead = lead_of(b(i));
    if (lead.length <= 1) return 1;
    size_t k = 1;
    if (i + k < s.size() && b(i + k) >= lead.lo && b(i + k) <= lead.hi) {
        ++k;
        while (k < lead.length && i + k < s.size() && continues(b(i + k))) ++k;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_span(bytes, i);
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string one_line(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    const auto trim = [&](std::string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    };
    std::string out;
    std::unordered_set<std::string_view> seen;
    while (!text.empty()) {
        const size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        // ffmpeg ends "Error initializing output stream 0:1 -- " so when the cause it would name is empty.
        if (line.ends_with(" --")) line = trim(line.substr(0, line.size() - 3));
        // A damaged file makes a decoder repeat the same few lines; its own "Last message repeated
        // 4 times" says nothing once the repeats are gone.
        if (line.starts_with("Last message repeated ")) continue;
        if (line.empty() || !seen.insert(line).second) continue;
        // An error's chain joins the first line to its context ("decoder exited …: [mp3 @ …] …"):
        // what follows each ": " counts as seen too.
        for (size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 2))
            seen.insert(line.substr(at + 2));
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

std::string os_error_text(int errnum) { return std::strerror(errnum); }

}  // namespace tavelin
