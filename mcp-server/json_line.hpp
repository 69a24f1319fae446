// JSON text as the protocol carries it: one value per line, compact, keys in byte order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin::mcp {

// Objects keep their members in a std::map, so they iterate in byte order of the keys.
using Json = nlohmann::json;

inline constexpr size_t kMaxNesting = 128;

// Exactly one JSON value with optional JSON white space around it. Arrays and objects nest at
// most kMaxNesting deep; a repeated member keeps its last value. The error is a description of
// the fault and where it is.
Result<Json> parse_json(std::string_view text);

// Compact serialisation: no white space, strings escaped minimally (quote, backslash, control
// characters), integers as integers, other numbers in the shortest text that reads back to the
// same double.
std::string to_compact(const Json& value);

}  // namespace tavelin::mcp
