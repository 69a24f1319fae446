/*
 * Parses a release version of exactly three dot-separated numbers after trimming whitespace from
 * both ends. The whitespace can be ASCII or the wider Unicode set. Each part is decimal digits
 * with an optional leading '+' and must fit in 64 bits. Leading zeros are allowed, and no
 * pre-release or build suffix is accepted. For example, " 1.02.+3\n" gives 1, 2, 3.
 */
#include "updates/semver.hpp"

#include <array>
#include <charconv>

namespace tavelin::desktop::update {
namespace {

// UTF-8 encodings of the characters with the Unicode White_Space property beyond ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces{"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                       "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                       "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F"};
constexpr std::string_view kIdeographicSpace = "\u3000";

// Returns the byte length of one whitespace character at the front, or 0. The ASCII ones are space
// and tab through carriage return.
size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return s.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

size_t space_suffix(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return s.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Each loop removes one character per pass until none is left, so mixed runs of ASCII and Unicode
// spaces all go.
std::string_view trim(std::string_view s) {
    while (const size_t n = space_prefix(s)) s.remove_prefix(n);
    while (const size_t n = space_suffix(s)) s.remove_suffix(n);
    return s;
}

std::optional<std::uint64_t> number(std::string_view part) {
    // Only one '+' is dropped: "++1" keeps a '+' and fails the digit check, and "+" alone leaves
    // an empty part.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars reports out of range for values above 18446744073709551615, so
    // "18446744073709551616" gives none.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Version> semver(std::string_view text) {
    text = trim(text);
    std::array<std::uint64_t, 3> parts{};
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t dot = text.find('.');
        const bool last = i + 1 == parts.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto value = number(text.substr(0, dot));
        if (!value) return std::nullopt;
        parts[i] = *value;
        if (!last) text.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace tavelin::desktop::update
