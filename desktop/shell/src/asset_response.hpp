// What the asset scheme answers to one request, decided without any GTK type so it can be checked
// on its own. A refused request opens nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "asset_scope.hpp"

namespace tavelin::shell {

struct AssetResponse {
    int status = 0;  // 200, 206, 403, 404 or 416
    std::string reason;
    std::string content_type;
    std::string content_range;  // for 206 and 416
    int fd = -1;                // open file for 200 and 206, owned by the caller
    std::uint64_t offset = 0;   // first byte to send
    std::uint64_t length = 0;   // bytes to send; the body must stop there
};

// The largest slice one ranged answer carries; the player asks again for the rest.
inline constexpr std::uint64_t kMaxRangeSlice = 8u << 20;

AssetResponse answer_asset_request(const std::filesystem::path& root, std::string_view url,
                                   std::optional<std::string_view> range_header);

}  // namespace tavelin::shell
