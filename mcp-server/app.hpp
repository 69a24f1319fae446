// tavelin-mcp's server: its name, instructions and the one tool.
#pragma once

#include "mcp.hpp"

namespace tavelin::mcp {

Server make_server();

}  // namespace tavelin::mcp
