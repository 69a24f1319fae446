// JSON conventions of the back end: records keep their declared member order, text is compact,
// and a reader that also tells which objects repeated a member.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::desktop {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD, non-finite numbers null.
std::string to_compact(const Json& value);

// A finite number, or null.
Json number_or_null(double value);

struct ParsedJson {
    Json value;
    // Each member name that occurred twice in one object, with the member names leading to that
    // object from the top ("" for the top-level object itself; array elements add nothing).
    struct Duplicate {
        std::vector<std::string> path;
        std::string key;
    };
    std::vector<Duplicate> duplicates;

    // The first repeated member of the object reached by `path`, if any.
    const std::string* duplicate_in(const std::vector<std::string>& path) const;
};

// Parses one JSON value; only white space may follow it.
Result<ParsedJson> parse_json(std::string_view text);

// How a value reads in an "invalid type" message: `null`, `boolean \`true\``, `string "x"`, ...
std::string describe_json(const Json& value);

}  // namespace tavelin::desktop
