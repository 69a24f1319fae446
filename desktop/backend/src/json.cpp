/*
 * Turns a JSON value into the short phrase that "invalid type" messages use for what was found:
 * the kind of value, with its compact text added for booleans, numbers and strings.
 */
#include "json.hpp"

namespace tavelin::desktop {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + to_compact(v) + "`";
        case Json::value_t::number_float: return "floating point `" + to_compact(v) + "`";
        // The compact text of a string already carries its quotes, so no backticks are added
        // around it.
        case Json::value_t::string: return "string " + to_compact(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace tavelin::desktop
