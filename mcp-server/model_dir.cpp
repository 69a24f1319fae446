/*
 * Finds the directory holding the engine's model files. It tries, in order, an environment
 * override, a models folder under the user's config directory, and a development checkout found
 * from the running executable's real path. A candidate counts only when it is a directory.
 * Filesystem errors are taken as absence and are not thrown.
 */
#include "model_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "tavelin/user_dirs.hpp"

namespace tavelin::mcp {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_repository_root(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "CMakeLists.txt", ec) && fs::is_directory(dir / "libs", ec);
}

}  // namespace

std::optional<fs::path> dev_model_dir(const fs::path& executable) {
    // Stops at the first directory that has a CMakeLists.txt file and a libs folder, even when
    // that directory lacks the engine folder. At the filesystem root, parent_path returns the same
    // path, which ends the loop.
    for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (is_repository_root(dir)) {
            fs::path engine = dir / TAVELIN_DEV_ENGINE_FOLDER;
            if (is_dir(engine)) return engine;
            return std::nullopt;
        }
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_model_dir() {
    if (const char* env = std::getenv("TAVELIN_MODEL_DIR")) {
        if (is_dir(env)) return fs::path(env);
    }
    if (const auto config = app_config_dir()) {
        fs::path installed = *config / "models" / "tavelin";
        if (is_dir(installed)) return installed;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return dev_model_dir(self);
    return std::nullopt;
}

}  // namespace tavelin::mcp
