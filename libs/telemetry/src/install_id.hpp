// The random install id that identifies a batch's sender, kept in "telemetry-id".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavelin::telemetry {

// The id in `dir`/"telemetry-id" when that file holds one (trimmed, at least 16 hexadecimal digits,
// used in lower case, the file left as it is); else 16 fresh random bytes as 32 lowercase hex digits,
// written to the file (creating `dir`; write errors ignored). None only when the random source fails.
std::optional<std::string> load_or_create_install_id(const std::filesystem::path& dir);

}  // namespace tavelin::telemetry
