/*
 * Loads the install id from a file in the given directory, or makes a new one. read_id accepts the
 * file only if it is valid UTF-8 and, after Unicode white space is trimmed at both ends, holds at
 * least 16 hexadecimal digits and nothing else; upper case is lowered. Otherwise 16 bytes from
 * getrandom become 32 lowercase hex digits, which are written to the file for the next run.
 */
#include "install_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "tavelin/regular_file.hpp"
#include "tavelin/text.hpp"

namespace tavelin::telemetry {
namespace {

namespace fs = std::filesystem;

// The id is 32 digits; a longer one is still taken, within reason.
constexpr size_t kMaxIdFileBytes = 64 * 1024;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length in bytes of a Unicode White_Space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s) {
    const auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    const unsigned char c = u(0);
    // ASCII tab through carriage return, and space. The multi-byte checks below match the UTF-8
    // encodings of the other White_Space code points, such as U+00A0 as C2 A0 and U+2028 as E2 80
    // A8.
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
    if (c == 0xc2 && s.size() >= 2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
    if (c == 0xe1 && s.size() >= 3 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && s.size() >= 3) {
        const unsigned b = u(1), d = u(2);
        if (b == 0x80 && ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
        if (b == 0x81 && d == 0x9f) return 3;  // U+205F
    }
    if (c == 0xe3 && s.size() >= 3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of a White_Space character ending `s`, or 0.
size_t white_space_before_end(std::string_view s) {
    // Tries suffixes of one, two and three bytes, the lengths of the encodings matched above, and
    // accepts one only when the whole suffix is exactly one such character.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (white_space_at(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (size_t n = white_space_at(s)) s.remove_prefix(n);
    while (size_t n = white_space_before_end(s)) s.remove_suffix(n);
    return s;
}

std::optional<std::string> read_id(const fs::path& file) {
    const auto text = read_regular_file(file, kMaxIdFileBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const std::string_view id = trim(*text);
    // Example: "  ABCDEF0123456789\n" trims to 16 digits and is returned as "abcdef0123456789"; 15
    // digits, or a space between digits, fails.
    if (id.size() < 16) return std::nullopt;
    std::string lower;
    for (char c : id) {
        if (!is_hex(c)) return std::nullopt;
        lower += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

// getrandom may return fewer bytes than asked for, or be interrupted by a signal. The loop keeps
// asking until all n bytes are filled, and gives up on any other error.
bool random_bytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

std::optional<std::string> load_or_create_install_id(const fs::path& dir) {
    const fs::path file = dir / "telemetry-id";
    if (auto id = read_id(file)) return id;

    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes)) return std::nullopt;
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High nibble first: the byte 0x3f becomes "3f".
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    std::error_code ec;
    // An empty dir leaves the bare file name, relative to the working directory, so there is
    // nothing to create. Errors here are ignored, as they are for the write.
    if (!dir.empty()) fs::create_directories(dir, ec);
    (void)write_regular_file(file, id);  // a failed write leaves the id for this run only
    return id;
}

}  // namespace tavelin::telemetry
