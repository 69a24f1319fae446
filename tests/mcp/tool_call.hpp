// One repair_audio request as a client writes it: a compact JSON line.
#pragma once

#include <string>

#include "json_line.hpp"

namespace tavelin::mcp {

inline std::string repair_call_line(int id, const Json& arguments) {
    return to_compact(Json{{"id", id},
                           {"jsonrpc", "2.0"},
                           {"method", "tools/call"},
                           {"params", {{"name", "repair_audio"}, {"arguments", arguments}}}}) +
           "\n";
}

}  // namespace tavelin::mcp
