// JSON conventions, one reader and one writer for every program.
//
// Generic values (protocol messages, the Claude Desktop configuration, the upload batch) are `Sorted`:
// their members iterate in byte order of the names. Records with a declared member order (events,
// command results, settings, queue lines) are `Ordered`: members come out in the order they were set.
// The reader and the value types sit on nlohmann_json; the text written is this module's own.
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::json {

using Sorted = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Arrays and objects nest at most this deep; deeper text is refused as not JSON.
inline constexpr std::size_t kMaxNesting = 128;

struct ReadOptions {
    // Numbers are held as the text they were written in (see number_text), so that a value read and
    // written again keeps every digit; otherwise they are read as 64-bit integers or doubles.
    bool keep_number_text = false;
};

// One member name that occurred again in one object.
struct Repeat {
    std::string object;  // JSON Pointer of that object: "" for the top-level value, "/recipe", "/a/0"
    std::string key;
};

template <class J>
struct Parsed {
    J value;                      // a repeated member holds its last value
    std::vector<Repeat> repeats;  // every repetition, in text order

    // The names that the object at `object` (a JSON Pointer) repeated, in text order.
    std::vector<std::string> repeated_keys(std::string_view object) const {
        std::vector<std::string> keys;
        for (const auto& r : repeats) {
            if (r.object == object) keys.push_back(r.key);
        }
        return keys;
    }
};

// Exactly one JSON value (RFC 8259) with optional JSON white space around it. A byte order mark is
// not JSON text. The error's chain is {"parse error at line L, column C" or "parse error", what is
// wrong}; fault_description lays it out as one phrase.
template <class J>
Result<Parsed<J>> parse(std::string_view text, ReadOptions options = {});

// A parse error as one phrase, place last: "unexpected '}'; expected string literal at line 1, column 25".
std::string fault_description(const Error& parse_error);

// Compact text: no white space. Strings escape only the quotation mark, the backslash and control
// characters (\b \t \n \f \r, else \u00xx); invalid UTF-8 becomes U+FFFD. Integers are written as
// integers, doubles in the shortest form that reads back to the same value ("3.0", "0.1", "1e20"),
// non-finite ones as null.
std::string compact(const Sorted& value);
std::string compact(const Ordered& value);

// The same values, two-space indentation, ": " after names, "{}" and "[]" when empty.
std::string pretty(const Sorted& value);
std::string pretty(const Ordered& value);

// A number read with keep_number_text, as written; none for any other value.
template <class J>
std::optional<std::string_view> number_text(const J& value);

// A finite number, or null.
template <class J = Ordered>
J number_or_null(double value) {
    if (!std::isfinite(value)) return J(nullptr);
    return J(value);
}

}  // namespace tavelin::json
