// The Model Context Protocol loop: line-delimited JSON-RPC 2.0 on standard input and output.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "json_line.hpp"

namespace tavelin::mcp {

struct ToolDef {
    std::string name;
    std::string description;
    Json input_schema;  // sent unchanged as "inputSchema"
};

// What a tool call answers: a text for the host, marked as an error or not.
struct ToolReply {
    std::string text;
    bool is_error = false;

    static ToolReply success(std::string text) { return {std::move(text), false}; }
    static ToolReply failure(std::string text) { return {std::move(text), true}; }
};

// The work behind every tool. Keeps its own state across calls; runs on the loop's thread.
class ToolHandler {
public:
    virtual ~ToolHandler() = default;
    virtual ToolReply operator()(const std::string& tool, const Json& arguments) = 0;
};

struct Server {
    std::vector<ToolDef> tools;
    std::string name;
    std::string version;
    std::string instructions;
    std::unique_ptr<ToolHandler> handler;

    // Answers requests from standard input on standard output until input ends, a read fails or
    // a line is not UTF-8. The server and its handler are destroyed before it returns.
    void serve() &&;
    // The same loop on any pair of streams.
    void serve(std::istream& in, std::ostream& out) &&;
};

// {"id":...,"jsonrpc":"2.0","result":...}
void respond_ok(std::ostream& out, Json id, Json result);
// {"error":{"code":...,"message":...},"id":...,"jsonrpc":"2.0"}
void respond_err(std::ostream& out, Json id, int64_t code, const std::string& message);
// One compact line, then a flush. Output failures are dropped: the host may have gone away.
void write_msg(std::ostream& out, const Json& msg);

}  // namespace tavelin::mcp
