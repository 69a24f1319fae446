// Hands URLs and files to the desktop: default browser, file manager.
#pragma once

#include <filesystem>
#include <string>

#include "tavelin/error.hpp"

namespace tavelin::shell {

Result<void> open_with_default_handler(const std::string& uri);
// The file manager's FileManager1 D-Bus service selects the item; without it the folder is opened.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace tavelin::shell
