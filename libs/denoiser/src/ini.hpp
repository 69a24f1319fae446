// A small INI reader for the bundle's "config.ini".
//
// Accepted: "[section]" headers, "key = value" or "key: value" lines (key and value trimmed, the
// value may be empty), blank lines, and whole-line comments starting with ";" or "#". Anything
// else, an empty key or section name, or text that is not UTF-8 is an error naming the line.
#pragma once

#include <string_view>

#include "tavelin/df_params.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

Result<IniDocument> parse_ini(std::string_view text);

}  // namespace tavelin
