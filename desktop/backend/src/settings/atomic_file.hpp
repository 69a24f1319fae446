// Replacing a small file so that readers see either the old or the new content, never a mix or a
// truncated file: a temporary file in the same folder, flushed to disk, then renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin::desktop {

// Creates or replaces `path` with `content`. An existing file keeps its permission bits and is refused
// ("Permission denied") when this process may not write it; a new one gets 0666 less the process mask.
// A link is followed and its target replaced, or created when it is missing. Errors are the operating
// system's text; the temporary file never outlives a failure.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tavelin::desktop
