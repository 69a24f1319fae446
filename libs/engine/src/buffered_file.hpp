// Plain files written through a fixed buffer, and the loudness pass's temporary sample file.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "child_process.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// Writes through a buffer of `capacity` bytes; writes at least that large go straight to the file.
// Errors are the operating-system error itself.
class BufferedWriter {
public:
    explicit BufferedWriter(UniqueFd fd, size_t capacity = 8192);
    Result<void> write(const void* data, size_t size);
    Result<void> write_samples(std::span<const float> samples) { return write(samples.data(), samples.size() * 4); }
    // Flushes the buffer and closes the file.
    Result<void> close();

private:
    Result<void> write_all(const char* data, size_t size);
    Result<void> flush();
    UniqueFd fd_;
    std::vector<char> buf_;
    size_t len_ = 0;
};

// Creates or truncates a file for writing (permission bits 0666 before the umask).
Result<UniqueFd> create_file(const std::filesystem::path& path);

// Creates or truncates the temporary sample file, readable and writable by the owner only. A
// symbolic link at its name is not followed, and anything but a regular file of this user is refused.
Result<UniqueFd> create_private_temp(const std::filesystem::path& path);
// Opens the temporary file for reading, again without following a link.
Result<UniqueFd> open_private_temp(const std::filesystem::path& path);

// Reads until `buf` is full or the file ends; returns the number of bytes read.
Result<size_t> read_full(int fd, std::span<char> buf);

}  // namespace tavelin
