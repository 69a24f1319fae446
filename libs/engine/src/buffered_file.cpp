/*
 * Writes a file through a fixed buffer, retrying partial writes and EINTR, and creates and opens
 * the private temporary file; errors carry the text of errno. Buffered bytes reach the file only
 * through write or close, since the writer's destructor just closes the descriptor.
 */
#include "buffered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavelin/text.hpp"

namespace tavelin {
namespace {

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace

BufferedWriter::BufferedWriter(UniqueFd fd, size_t capacity) : fd_(std::move(fd)), buf_(capacity) {}

Result<void> BufferedWriter::write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        // A write that reports zero bytes would otherwise loop forever.
        if (n == 0) return Error("failed to write whole buffer");
        data += n;
        size -= static_cast<size_t>(n);
    }
    return ok();
}

Result<void> BufferedWriter::flush() {
    const size_t len = len_;
    // len_ is cleared before writing, so the buffer starts empty again whatever the write returns.
    len_ = 0;
    return write_all(buf_.data(), len);
}

Result<void> BufferedWriter::write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // With capacity 8192 and 8000 bytes held, a 500-byte write flushes the 8000 and buffers the
    // 500; a 9000-byte write flushes and then goes straight to the file.
    if (len_ + size > buf_.size()) TAVELIN_TRY(flush());
    if (size >= buf_.size()) return write_all(p, size);
    std::memcpy(buf_.data() + len_, p, size);
    len_ += size;
    return ok();
}

Result<void> BufferedWriter::close() {
    TAVELIN_TRY(flush());
    // Released first so the UniqueFd does not close the descriptor a second time; EINTR is not
    // reported as an error.
    const int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return ok();
}

Result<UniqueFd> create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    return UniqueFd(fd);
}

Result<UniqueFd> create_private_temp(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return os_error(errno);
    struct stat st;
    // fstat checks the file actually opened, not whatever the name points to afterwards.
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error("not a regular file of this user");
    // A file left by an earlier run is reused: emptied and made private again.
    if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return os_error(errno);
    // Clears O_NONBLOCK so later writes to the regular file behave normally.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return os_error(errno);
    return fd;
}

Result<UniqueFd> open_private_temp(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return UniqueFd(fd);
}

Result<size_t> read_full(int fd, std::span<char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace tavelin
