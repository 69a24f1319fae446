// Ffmpeg::locate: the first directory holding both ffmpeg and ffprobe.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "ffmpeg_locate.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/text.hpp"

namespace tavelin {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing path or an unreadable one into "not a file" instead of
// an exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Resolves the running program through the Linux /proc/self/exe link; none when the link cannot be
// read or is empty.
std::optional<fs::path> current_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace

std::vector<fs::path> locate_build_folders(const fs::path& root) {
    std::vector<fs::path> kept;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return kept;
    // A failure to open or advance the listing stops the scan but keeps the folders found so far.
    fs::directory_iterator it(root, ec), end;
    if (ec) return kept;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        fs::path bin = it->path() / "bin";
        if (is_file(bin / "ffmpeg")) kept.push_back(std::move(bin));
    }
    // The flag is false for paths containing "shared", so those sort first; the full path text
    // breaks ties. Sorting indices keeps `kept` and `keys` aligned, e.g. ".../x-shared/bin" comes
    // before ".../a/bin".
    std::vector<std::pair<bool, std::string>> keys;
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string text = path_text(kept[i]);
        keys.emplace_back(text.find("shared") == std::string::npos, text);
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<fs::path> sorted;
    for (size_t i : order) sorted.push_back(kept[i]);
    return sorted;
}

Result<Ffmpeg> Ffmpeg::locate(const fs::path& dir) {
    // Candidate order is priority: the given dir, then TAVELIN_FFMPEG_DIR when it is set,
    // non-empty and valid UTF-8, then the build folders.
    std::vector<fs::path> candidates = {dir};
    if (const char* env = std::getenv("TAVELIN_FFMPEG_DIR"); env && *env && is_valid_utf8(env))
        candidates.emplace_back(env);
    if (auto exe = current_executable()) {
        // Walks from the executable itself up through every parent; the walk stops at the root,
        // where the parent equals the path, or when a relative path runs out of parents.
        for (fs::path a = *exe;; a = a.parent_path()) {
            for (const char* r : {"tools/ffmpeg", "marlo-desktop/tools/ffmpeg"}) {
                for (auto& b : locate_build_folders(a / r)) candidates.push_back(std::move(b));
            }
            if (a == a.parent_path() || a.parent_path().empty()) break;
        }
    }
    // The first candidate holding both binaries as regular files wins.
    for (const auto& c : candidates) {
        if (is_file(c / "ffmpeg") && is_file(c / "ffprobe")) return Ffmpeg{c / "ffmpeg", c / "ffprobe"};
    }
    return Error("ffmpeg binaries not found (set TAVELIN_FFMPEG_DIR)");
}

}  // namespace tavelin
