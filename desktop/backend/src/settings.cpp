/*
 * Reads and writes the user's settings file in the app config directory. `load` falls back to the
 * default Settings on any missing, unreadable or malformed file. `save` creates the directory if
 * needed and then refuses an existing file that may not be written. It then writes the whole text
 * to a temporary file beside the target, syncs it to disk and renames it over the target.
 * `settings_json` builds the object that is written.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tavelin/text.hpp"

namespace tavelin::desktop {

namespace fs = std::filesystem;

Json settings_json(const Settings& s) {
    Json o;
    o["analytics"] = s.analytics ? Json(*s.analytics) : Json(nullptr);
    return o;
}

namespace settings {
namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

// Writes all of `text` to a new file beside `target`, flushes it to disk and renames it over
// `target`, so the file is either the old one or the whole new one.
Result<void> replace_file(const fs::path& target, const std::string& text) {
    // The process id and a process-wide counter together keep temporary names apart between
    // threads and between processes.
    static std::atomic<unsigned> counter{0};
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                                  std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // O_EXCL makes the open fail rather than reuse a file that already has this name; new files
    // get 0666 less the process mask.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(err);
    };
    size_t done = 0;
    // A single write may take fewer bytes than asked, so the loop continues from `done` until
    // every byte is out; an interrupted write is retried.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the name points at it, or a crash could leave an empty or
    // partial settings file.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    // The temporary file is in the target's own folder, so the rename replaces the target in one
    // step.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    return {};
}

}  // namespace

std::optional<fs::path> file(const ShellHost& host) {
    auto dir = host.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Settings load(const ShellHost& host) {
    const auto path = file(host);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off partway, or text that is not UTF-8, counts as malformed.
    if (in.bad() || !is_valid_utf8(text)) return {};
    auto parsed = parse_json(text);
    if (!parsed || !parsed->value.is_object()) return {};
    // A top-level "analytics" reported as repeated makes the choice ambiguous, so the whole file
    // is ignored.
    if (const std::string* dup = parsed->duplicate_in({}); dup && *dup == "analytics") return {};
    Settings s;
    // A missing or null member leaves the choice unset; any other type, such as
    // {"analytics":"yes"}, rejects the whole file.
    if (const auto it = parsed->value.find("analytics"); it != parsed->value.end()) {
        if (it->is_boolean()) {
            s.analytics = it->get<bool>();
        } else if (!it->is_null()) {
            return {};
        }
    }
    return s;
}

Result<void> save(const ShellHost& host, const Settings& s) {
    const auto path = file(host);
    if (!path) return Error("cannot resolve the app config directory");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Error(ec.message());
    // A file the user made read-only stays as it is, as an in-place write would leave it.
    if (::access(path->c_str(), F_OK) == 0 && ::access(path->c_str(), W_OK) != 0) return os_error(errno);
    return replace_file(*path, settings_json(s).dump(2));
}

}  // namespace settings
}  // namespace tavelin::desktop
