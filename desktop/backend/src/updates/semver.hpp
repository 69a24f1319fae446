// Release version numbers "major.minor.patch", compared as numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelin::desktop::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Surrounding whitespace is ignored; each of the three parts is an optional "+" and one or more ASCII
// digits that fit 64 bits. Anything else (pre-release or build suffixes included) gives none.
std::optional<Version> semver(std::string_view text);

}  // namespace tavelin::desktop::update
