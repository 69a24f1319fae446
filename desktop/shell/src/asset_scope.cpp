/*
 * Decides which local files the asset scheme may serve and which bytes of them. Asset URLs are
 * decoded to absolute paths, and resolve_in_scope accepts only regular files strictly below the
 * canonical root. parse_range reads a single bytes= range against a file size, and asset_url_for
 * is the encoder matching path_from_asset_url. Nothing here opens a file; all work is on strings
 * and canonical paths.
 */
#include "asset_scope.hpp"

#include <charconv>
#include <system_error>

namespace fs = std::filesystem;

namespace tavelin::shell {

namespace {

constexpr std::string_view kAssetPrefix = "asset://localhost/";

// Returns -1 for a character that is not a hex digit, which makes path_from_asset_url refuse the
// URL.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares whole components, so "/srv/a" does not contain "/srv/ab/x" as a plain string prefix
// would. The root itself is not inside.
bool is_inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return q != p.end();  // strictly below the root
}

// The whole text must be decimal digits: a sign, spaces or a value too large for 64 bits give
// none.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Relative paths are refused outright. A root that cannot be canonicalised is reported as outside.
// A requested path that cannot be canonicalised is reported as "not found", the text
// answer_asset_request maps to 404.
Result<fs::path> resolve_in_scope(const fs::path& root, const fs::path& requested) {
    if (root.empty() || !requested.is_absolute()) return Error("outside the allowed folder");
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return Error("outside the allowed folder");
    fs::path real = fs::canonical(requested, ec);
    if (ec) return Error("not found");
    if (!is_inside(real_root, real)) return Error("outside the allowed folder");
    if (!fs::is_regular_file(real, ec)) return Error("not a file");
    return real;
}

std::optional<fs::path> path_from_asset_url(std::string_view url) {
    if (url.substr(0, kAssetPrefix.size()) != kAssetPrefix) return std::nullopt;
    std::string_view rest = url.substr(kAssetPrefix.size() - 1);  // keeps the leading "/"
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file name.
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    std::string out;
    out.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            // A "%" needs two more characters: a URL ending in "%4" is refused.
            if (i + 2 >= rest.size()) return std::nullopt;
            int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Refuses a NUL byte, whether it is written literally or encoded as "%00".
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return fs::path(out);
}

std::string asset_url_for(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url(kAssetPrefix.substr(0, kAssetPrefix.size() - 1));
    // Encodes byte by byte: a space becomes "%20", and each byte of a UTF-8 letter gets its own
    // escape.
    for (unsigned char c : path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    return url;
}

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    // The unit is compared case-sensitively; anything else is treated as no Range header.
    if (header.substr(0, unit.size()) != unit) return {};
    std::string_view bounds = trim(header.substr(unit.size()));
    if (bounds.find(',') != std::string_view::npos) return {};
    auto dash = bounds.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim(bounds.substr(0, dash)), b = trim(bounds.substr(dash + 1));
    RangeRequest unsatisfiable{RangeKind::Unsatisfiable, {}};
    // Suffix form: "bytes=-500" on 1000 bytes gives 500-999. A count larger than the file gives
    // the whole file, and "-0" or an empty file gives 416.
    if (a.empty()) {  // the last N bytes
        auto n = parse_number(b);
        if (!n) return {};
        if (*n == 0 || size == 0) return unsatisfiable;
        std::uint64_t take = *n < size ? *n : size;
        return {RangeKind::Satisfiable, {size - take, size - 1}};
    }
    auto first = parse_number(a);
    if (!first) return {};
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_number(b);
        // A last byte below the first makes the header count as absent, not unsatisfiable.
        if (!last || *last < *first) return {};
    }
    // This check runs before size - 1 is used, so an empty file never underflows. The end is
    // clipped to the file: "bytes=900-5000" on 1000 bytes gives 900-999, and "bytes=100-" runs to
    // the last byte.
    if (*first >= size) return unsatisfiable;
    std::uint64_t end = last && *last < size - 1 ? *last : size - 1;
    return {RangeKind::Satisfiable, {*first, end}};
}

}  // namespace tavelin::shell
