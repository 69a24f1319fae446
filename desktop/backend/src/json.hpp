// The back end's JSON: records keep their declared member order (conventions in tavelin/json.hpp).
#pragma once

#include <string>

#include "tavelin/json.hpp"

namespace tavelin::desktop {

using Json = json::Ordered;
using ParsedJson = json::Parsed<Json>;
using json::number_or_null;

inline std::string to_compact(const Json& value) { return json::compact(value); }

// How a value reads in an "invalid type" message: `null`, `boolean \`true\``, `string "x"`, ...
std::string describe_json(const Json& value);

}  // namespace tavelin::desktop
