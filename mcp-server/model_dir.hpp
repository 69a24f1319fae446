// Where tavelin-mcp finds the engine files the desktop application installed.
#pragma once

#include <filesystem>
#include <optional>

namespace tavelin::mcp {

// $TAVELIN_MODEL_DIR when it is a directory, else the desktop application's install directory
// when it exists, else the development folder of the checkout this program was built in.
std::optional<std::filesystem::path> locate_model_dir();

// The development folder: walking up from the executable, the first directory that looks like
// the repository root decides; its engine folder when that is a directory, else none. It is the
// folder scripts/setup prepares and the desktop program of the same checkout uses.
std::optional<std::filesystem::path> dev_model_dir(const std::filesystem::path& executable);

}  // namespace tavelin::mcp
