// Text helpers: UTF-8 validation and lossy conversion of paths and bytes to UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavelin {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Several lines (a tool's error output, say) as one: each line trimmed, a dangling " --" at its end
// dropped; empty lines, ffmpeg's "Last message repeated" and lines seen before (also as the part of
// an earlier line after a ": ") left out; the rest joined by "; " in their order.
std::string one_line(std::string_view text);

// Text of an OS error number, as strerror gives it.
std::string os_error_text(int errnum);

}  // namespace tavelin
