/*
 * Reads and writes whole files through POSIX descriptors. Each call opens with O_NONBLOCK, uses
 * fstat to check that the descriptor is a regular file, and then reads or writes in a loop that
 * retries on EINTR. Fd closes the descriptor on every return path, and os_error turns errno into
 * an Error carrying the strerror text.
 */
#include "tavelin/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "tavelin/text.hpp"

namespace tavelin {
namespace {

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// O_NONBLOCK: opening a FIFO would otherwise wait for its other end, for ever if nobody comes.
Result<void> check_regular(const Fd& fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    return ok();
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        // A call interrupted by a signal is retried. A short write only advances data, and the
        // loop writes the rest.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write on a non-empty buffer is reported as EIO, so the loop cannot spin for
        // ever.
        if (n <= 0) return os_error(n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    TAVELIN_TRY(check_regular(fd));
    const auto too_large = [&] { return Error("larger than " + std::to_string(max_bytes) + " bytes"); };
    struct stat st;
    // The stat size lets a file already known to be too big fail before any read. The loop below
    // still enforces the bound, because the size can change.
    if (::fstat(fd.get(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

    // The size can change while reading; at most one byte past the bound is ever taken.
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > max_bytes) return too_large();
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

Result<void> write_regular_file(const std::filesystem::path& path, std::span<const std::string> pieces) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd.valid()) return os_error(errno);
    TAVELIN_TRY(check_regular(fd));
    // Truncating after the check, rather than opening with O_TRUNC, leaves a path that is not a
    // regular file as it was.
    if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
    std::optional<Error> first_failure;
    for (const auto& piece : pieces) {
        if (auto written = write_all(fd.get(), piece); !written && !first_failure) first_failure = written.error();
    }
    if (first_failure) return *first_failure;
    return ok();
}

Result<void> write_regular_file(const std::filesystem::path& path, std::string_view content) {
    // Copied into a std::string so that the span overload can take it as a single piece.
    const std::string piece(content);
    return write_regular_file(path, std::span<const std::string>(&piece, 1));
}

}  // namespace tavelin
