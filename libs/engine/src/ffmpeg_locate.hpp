// Build folders that Ffmpeg::locate considers next to the program.
#pragma once

#include <filesystem>
#include <vector>

namespace tavelin {

// The "<root>/<entry>/bin" folders holding an "ffmpeg" file, those whose path contains "shared"
// first, each group in path order.
std::vector<std::filesystem::path> locate_build_folders(const std::filesystem::path& root);

}  // namespace tavelin
