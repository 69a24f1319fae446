/*
 * Replaces a file through a temporary file in the same folder. A chain of links is first resolved
 * to its final target, which keeps the links themselves in place. An existing target that this
 * process may not write is refused. A uniquely named temporary file then receives the old
 * permission bits and the content. It is synced and closed, then renamed over the target. Once the
 * temporary file exists, every failure removes it before returning the operating system's text.
 */
#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "tavelin/text.hpp"

namespace tavelin::desktop {
namespace {

namespace fs = std::filesystem;

// The per-thread random number keeps the name apart from files left behind by an earlier process
// that had the same id.
std::string temp_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rng() % 1000000);
}

// A fresh file beside `target`, opened for writing.
int create_temp(const fs::path& target, fs::path& temp) {
    // Only a name collision is retried, up to 100 times. Any other open error is returned at once
    // with errno as set by open.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = target;
        temp.replace_filename("." + target.filename().string() + ".tmp-" + temp_suffix());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    // After 100 collisions errno is set so that the caller reports a "file exists" error.
    errno = EEXIST;
    return -1;
}

// The file a chain of links ends at, existing or not; `path` itself when it is no link.
Result<fs::path> link_target(const fs::path& path) {
    // Hops run from 0 to 40, so a chain of 40 links resolves and a 41st link gives ELOOP.
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    fs::path target = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        std::error_code ec;
        // Any error, a missing file included, reads as "not a link", so a dangling chain ends at
        // the missing name and that name is created.
        if (!fs::is_symlink(target, ec)) return target;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) return Error(ec.message());
        // Relative link contents count from the link's own folder: /a/b holding ../c leads to
        // /a/../c.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return Error(os_error_text(ELOOP));
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content) {
    auto resolved = link_target(path);
    if (!resolved) return std::move(resolved).error();
    const fs::path target = std::move(*resolved);

    struct stat existing {};
    // stat follows links, so `replacing` is false for a target that does not exist yet.
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    // The rename would replace a file its owner made read-only; an in-place write would be refused.
    if (replacing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Error(os_error_text(errno));

    fs::path temp;
    const int fd = create_temp(target, temp);
    if (fd < 0) return Error(os_error_text(errno));

    const auto fail = [&](int errnum) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return Error(os_error_text(errnum));
    };
    // Masking with 07777 copies the permission, setuid, setgid and sticky bits; a new file keeps
    // the mode it was created with.
    if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
    for (std::string_view rest = content; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is reported as EIO rather than looped on forever.
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int errnum = errno;
        ::unlink(temp.c_str());
        return Error(os_error_text(errnum));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int errnum = errno;
        ::unlink(temp.c_str());
        return Error(os_error_text(errnum));
    }
    return ok();
}

}  // namespace tavelin::desktop
