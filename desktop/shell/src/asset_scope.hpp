// Which local files the asset scheme may serve, and which bytes of them. Shared by the web view's
// scheme handler and the media player's source element, so both refuse the same requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin::shell {

// The real path of `requested` when it is a regular file strictly inside the real path of `root`
// (symbolic links and ".." resolved first). An error otherwise; nothing is opened.
Result<std::filesystem::path> resolve_in_scope(const std::filesystem::path& root,
                                               const std::filesystem::path& requested);

// The file path an asset URL names: "asset://localhost/<percent-encoded absolute path>". None when
// the URL is not of that form or decodes to a NUL byte.
std::optional<std::filesystem::path> path_from_asset_url(std::string_view url);
// The asset URL of an absolute path (every byte but unreserved ones and "/" percent-encoded).
std::string asset_url_for(const std::filesystem::path& path);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};
enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct RangeRequest {
    RangeKind kind = RangeKind::None;
    ByteRange range;
};
// One "bytes=" range of a Range header against a file of `size` bytes. Headers this does not
// understand (several ranges, other units) count as absent, so the whole file is served.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace tavelin::shell
