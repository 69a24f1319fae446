// JSON as the protocol carries it: one value per line, compact, keys in byte order (tavelin/json.hpp).
#pragma once

#include <string>
#include <string_view>

#include "tavelin/json.hpp"

namespace tavelin::mcp {

using Json = json::Sorted;

// Exactly one JSON value with optional JSON white space around it; a repeated member keeps its last
// value. The error is the reader's description of the fault and where it is.
inline Result<Json> parse_json(std::string_view text) {
    auto parsed = json::parse<Json>(text);
    if (!parsed) return Error(json::fault_description(parsed.error()));
    return std::move(parsed->value);
}

inline std::string to_compact(const Json& value) { return json::compact(value); }

}  // namespace tavelin::mcp
