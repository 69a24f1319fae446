// The sweep of temporary files that killed or crashed runs left behind. A temporary file's name
// carries the process id of the run that made it; the file is stale once no live process can be
// that run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "run_registry.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

namespace fs = std::filesystem;
namespace {

constexpr time_t kStaleAfterSeconds = 24 * 60 * 60;
// Clock granularity and small adjustments between a file's stamp and a process's start.
constexpr double kStartSlackSeconds = 2.0;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool all_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<pid_t> to_pid(std::string_view digits) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

// ".tavelin-part-{pid}-{hex}" with anything after a further "."; ".tavelin-{pid}.f32.tmp". The
// text that names the process, when `name` is one of these.
std::optional<std::string_view> temporary_pid_text(std::string_view name) {
    constexpr std::string_view part = ".tavelin-part-";
    if (name.starts_with(part)) {
        std::string_view rest = name.substr(part.size());
        const size_t dash = rest.find('-');
        if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash))) return std::nullopt;
        if (!all_hex(rest.substr(dash + 1).substr(0, rest.substr(dash + 1).find('.')))) return std::nullopt;
        return rest.substr(0, dash);
    }
    constexpr std::string_view prefix = ".tavelin-", suffix = ".f32.tmp";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!all_digits(digits)) return std::nullopt;
    return digits;
}

// When the process started, in seconds of the wall clock; none when it cannot be read.
std::optional<double> process_start(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The command name in parentheses may hold anything; the fields after its last ')' are plain.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    // Field 22 (start time in clock ticks since boot) is the 20th after the name.
    for (int field = 0; field < 19; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    unsigned long long ticks = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec != std::errc()) return std::nullopt;
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec real{}, boot{};
    if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return std::nullopt;
    const auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    return seconds(real) - (seconds(boot) - static_cast<double>(ticks) / static_cast<double>(hz));
}

enum class Owner { Alive, Gone, Unknown };

// Whether the run of another process that made a file named for `pid`, last written at `mtime`,
// can still be alive. The file is never written after its run has ended, so a process that started
// after that write is a later one that got the same id.
Owner owner_of(pid_t pid, const timespec& mtime) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return Owner::Gone;
    const auto started = process_start(pid);
    if (!started) return Owner::Unknown;
    const double written = static_cast<double>(mtime.tv_sec) + mtime.tv_nsec / 1e9;
    return *started > written + kStartSlackSeconds ? Owner::Gone : Owner::Alive;
}

}  // namespace

void remove_stale_temporaries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    const time_t day_ago = std::time(nullptr) - kStaleAfterSeconds;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.filename().native();
        const auto pid_text = temporary_pid_text(name);
        if (!pid_text) continue;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto pid = to_pid(*pid_text);
        if (pid == ::getpid()) {
            // This process's own runs record their files; any other file of its id is an earlier
            // process's. Decided and removed under the record, so a file made meanwhile is safe.
            run_registry::Lock registry;
            if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !registry.holds(st)) ::unlink(p.c_str());
            continue;
        }
        const bool gone = pid && owner_of(*pid, st.st_mtim) == Owner::Gone;
        if (gone || st.st_mtime < day_ago) ::unlink(p.c_str());
    }
}

}  // namespace tavelin
