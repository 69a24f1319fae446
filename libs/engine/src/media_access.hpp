// What the ffmpeg and ffprobe children may open: the one local file they are given, read by a
// demuxer that opens nothing else (no playlists, no URLs, no capture devices).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

// Options to put before an input's "-i" (or ffprobe's input path).
std::vector<std::string> local_file_input_args();

// When ffmpeg's error text says the input's format was refused by the options above, a plain
// message naming the format; none otherwise.
std::optional<std::string> refused_format_message(std::string_view ffmpeg_errors);

// True when the path holds a NUL byte, which would silently cut it short at the system call.
bool has_nul(const std::filesystem::path& p);

// Refuses a path with a NUL byte, and an existing file that is not a regular file (a FIFO would
// block the child that opens it; a device or directory is no recording). A missing file passes:
// its error comes from whoever opens it.
Result<void> check_input_path(const std::filesystem::path& input);

}  // namespace tavelin
