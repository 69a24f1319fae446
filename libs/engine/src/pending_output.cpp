/*
 * Manages the life of one temporary output file. create picks a free random name beside the target
 * and registers it with run_registry before releasing the lock, so the program's end can remove
 * it. commit flushes it, copies the target's mode and renames it over the target under that lock.
 * The destructor unlinks it unless commit succeeded or the object was moved from, either of which
 * clears live_.
 */
#include "pending_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "media_access.hpp"
#include "run_registry.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/text.hpp"

namespace tavelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartPrefix = ".tavelin-part-";

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// The text from the last "." of the name on, when the "." is not its first character.
std::string extension_suffix(const fs::path& name) {
    const std::string& n = name.native();
    const size_t dot = n.rfind('.');
    // The dot is kept: "a.mp4" gives ".mp4" and ".profile" gives nothing.
    return dot == std::string::npos || dot == 0 ? std::string() : n.substr(dot);
}

std::string random_hex() {
    // One generator per thread, seeded once from random_device mixed with the process id.
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    static constexpr char digits[] = "0123456789abcdef";
    // Twelve hex digits from the low 48 bits of one 64-bit draw.
    std::string s(12, '0');
    uint64_t v = rng();
    for (char& c : s) {
        c = digits[v & 15];
        v >>= 4;
    }
    return s;
}

fs::path folder_of(const fs::path& file) {
    const fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

PendingOutput::PendingOutput(fs::path target, fs::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}

PendingOutput::PendingOutput(PendingOutput&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), live_(o.live_) {
    // The moved-from object no longer deletes the file.
    o.live_ = false;
}

PendingOutput::~PendingOutput() {
    if (!live_) return;
    run_registry::Lock registry;
    ::unlink(temp_.c_str());
    registry.drop_file(temp_);
}

Result<PendingOutput> PendingOutput::create(const fs::path& output) {
    if (has_nul(output)) return Error("the output path contains a NUL character");
    const fs::path name = output.filename();
    if (name.empty() || name == "." || name == "..") return Error("the output path names a folder");

    fs::path target = output;
    struct stat st;
    // lstat sees the link itself; a link whose target does not resolve stays the target and is
    // replaced by the rename.
    if (::lstat(output.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            struct stat followed;
            if (::stat(output.c_str(), &followed) == 0) {  // a link to nothing is replaced by the output
                if (!S_ISREG(followed.st_mode)) return Error("the output path exists and is not a regular file");
                std::error_code ec;
                const fs::path resolved = fs::canonical(output, ec);
                if (!ec) target = resolved;
            }
        } else if (!S_ISREG(st.st_mode)) {
            return Error("the output path exists and is not a regular file");
        }
    }

    const fs::path dir = target.parent_path();
    const std::string tail = std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        const fs::path temp =
            dir / (std::string(kPartPrefix) + tail + random_hex() + extension_suffix(target.filename()));
        run_registry::Lock registry;
        if (registry.ending()) return Error("the program is ending");
        // O_EXCL never reuses an existing name. EEXIST retries with a fresh random part, for up to
        // nine opens, before the error is returned.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int open_errno = errno;
        if (fd >= 0) {
            ::close(fd);
            registry.add_file(temp);
            // The file is already registered when the lock is released, and the folder scan runs
            // without the lock.
            registry.unlock();
            remove_stale_temporaries(folder_of(target));
            return PendingOutput(target, temp);
        }
        if (open_errno != EEXIST || attempt == 8) return os_error(open_errno).context("creating output file");
    }
}

Result<void> PendingOutput::commit() {
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno).context("writing output file");
    // A write the disk refuses late (delayed allocation, network file systems) shows up here.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int e = errno;
        ::close(fd);
        return os_error(e).context("writing output file");
    }
    struct stat old;
    // Only permission bits are copied and a failure is ignored; a new output keeps its creation
    // mode, 0666 less the umask.
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);
    ::close(fd);
    {
        // Either the whole output is in place or the end of the program removes the temporary file.
        run_registry::Lock registry;
        if (registry.ending()) return Error("the program is ending");
        // The temporary file sits in the target's folder, so the rename replaces the target in one
        // step.
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error(errno).context("replacing output file");
        registry.drop_file(temp_);
        live_ = false;
    }
    // Syncs the folder so the rename itself is stored; failures are ignored because the output is
    // already in place.
    const int dir_fd = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return ok();
}

}  // namespace tavelin
