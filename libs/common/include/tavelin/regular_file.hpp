// Small files in the user's folders (settings, ids, queues, other programs' configs): only a regular
// file is read or written (a symlink to one is followed). A folder, FIFO, socket or device at the path
// is refused at once instead of blocking or failing half-way, and nothing here throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin {

// The whole file, when it is a regular file of at most `max_bytes` bytes.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// Creates the file (0666 before the umask) or truncates it, then writes the pieces in order. A piece
// that fails to write is skipped and the next one is tried; the first such failure is the result.
Result<void> write_regular_file(const std::filesystem::path& path, std::span<const std::string> pieces);
Result<void> write_regular_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tavelin
