/*
 * Judges an engine file complete by its byte length alone, using stat on dir/name, and names the
 * partial file that a download writes into.
 */
#include "engine_files.hpp"

#include <sys/stat.h>

namespace tavelin::desktop::models {

bool file_complete(const std::filesystem::path& dir, std::string_view name, std::uint64_t size) {
    struct stat st{};
    // A missing or unreadable entry gives false rather than an error.
    if (::stat((dir / name).c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == size;
}

bool all_files_complete(const std::filesystem::path& dir, std::span<const EngineFile> files) {
    for (const auto& f : files) {
        if (!file_complete(dir, f.name, f.size)) return false;
    }
    return true;
}

std::string partial_name(std::string_view name) { return std::string(name) + ".part"; }

}  // namespace tavelin::desktop::models
