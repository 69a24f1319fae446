/*
 * Runs the JSON-RPC session on standard input and output. serve() reads the input through a
 * file-descriptor stream and splits it into lines. A line that is not UTF-8 is answered with a
 * parse error, blank lines are skipped, and every other line goes to handle_line. handle_line
 * parses the line, ignores messages without an id, and dispatches on the method. tools/call finds
 * the named tool and hands its arguments to the server's one handler. Every answer passes through
 * respond_ok or respond_err to write_msg as one flushed line, answered in the order requests
 * arrive.
 */
#include "mcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

#include "tavelin/text.hpp"

namespace tavelin::mcp {
namespace {

// Returned from initialize when the client sends no protocolVersion string.
constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// Standard input without stdio: reads interrupted by a signal are repeated, any other failure
// is the end of input.
class FdReadBuf : public std::streambuf {
public:
    explicit FdReadBuf(int fd) : fd_(fd) {}

protected:
    // Called only when the get area is used up; one read of up to 64 KiB refills it. End of file,
    // or any error other than EINTR, ends getline and with it the session.
    int_type underflow() override {
        ssize_t n;
        do {
            n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return traits_type::eof();
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    int fd_;
    char buf_[65536];
};

// Unicode White_Space, decoded from valid UTF-8.
bool only_white_space(std::string_view s) {
    // Assumes valid UTF-8, which serve() has already checked. An empty line returns true. For
    // example, U+00A0 arrives as C2 A0: cp = 0x02, then (0x02 << 6) | 0x20 = 0xA0, which counts as
    // white space.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        const bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                        cp == 0x205F || cp == 0x3000;
        if (!ws) return false;
    }
    return true;
}

// Gives an empty string when obj is not an object, lacks the key, or holds a non-string under it.
// A missing method therefore reaches "method not found" with an empty name.
std::string string_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Echoes the client's protocolVersion string whatever its value.
Json initialize_result(const Server& server, const Json& params) {
    Json version = kDefaultProtocolVersion;
    if (params.is_object()) {
        const auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) version = *it;
    }
    return Json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"instructions", server.instructions},
                {"protocolVersion", std::move(version)},
                {"serverInfo", {{"name", server.name}, {"version", server.version}}}};
}

Json tools_list_result(const Server& server) {
    Json tools = Json::array();
    for (const auto& t : server.tools) {
        tools.push_back({{"description", t.description}, {"inputSchema", t.input_schema}, {"name", t.name}});
    }
    return Json{{"tools", std::move(tools)}};
}

// A missing or unknown tool name is a JSON-RPC error (-32602). A known tool's own failures come
// back as a normal result with isError set. A present arguments member is passed on unchecked,
// even when it is not an object.
void call_tool(Server& server, std::ostream& out, Json id, const Json& params) {
    const std::string name = string_member(params, "name");
    const ToolDef* tool = nullptr;
    for (const auto& t : server.tools) {
        if (t.name == name) {
            tool = &t;
            break;
        }
    }
    if (!tool) return respond_err(out, std::move(id), -32602, "unknown tool: " + name);
    Json arguments = Json::object();
    if (params.is_object()) {
        const auto it = params.find("arguments");
        if (it != params.end()) arguments = *it;
    }
    // The handler runs on this thread, so no further request is read until it returns.
    const ToolReply reply = (*server.handler)(name, arguments);
    Json content = Json::array({Json{{"text", reply.text}, {"type", "text"}}});
    respond_ok(out, std::move(id), Json{{"content", std::move(content)}, {"isError", reply.is_error}});
}

void handle_line(Server& server, std::string_view line, std::ostream& out) {
    auto parsed = parse_json(line);
    // A line that cannot be parsed has no readable id, so its error reply carries a null id.
    if (!parsed) return respond_err(out, nullptr, -32700, "parse error: " + parsed.error().outermost());
    const Json& msg = *parsed;
    // Non-objects, empty objects, and messages with no id or a null id get no reply at all.
    if (!msg.is_object() || msg.empty()) return;
    const auto id_it = msg.find("id");
    if (id_it == msg.end() || id_it->is_null()) return;  // notifications cause nothing
    Json id = *id_it;
    const std::string method = string_member(msg, "method");
    const auto params_it = msg.find("params");
    // A missing params becomes null; initialize_result and call_tool both accept that.
    const Json params = params_it != msg.end() ? *params_it : Json(nullptr);

    if (method == "initialize") return respond_ok(out, std::move(id), initialize_result(server, params));
    if (method == "ping") return respond_ok(out, std::move(id), Json::object());
    if (method == "tools/list") return respond_ok(out, std::move(id), tools_list_result(server));
    if (method == "tools/call") return call_tool(server, out, std::move(id), params);
    if (method == "prompts/list") return respond_ok(out, std::move(id), Json{{"prompts", Json::array()}});
    if (method == "resources/list") return respond_ok(out, std::move(id), Json{{"resources", Json::array()}});
    // Any other method, including an absent one, gets -32601 with its name echoed.
    respond_err(out, std::move(id), -32601, "method not found: " + method);
}

}  // namespace

void Server::serve() && {
    FdReadBuf buf(STDIN_FILENO);
    std::istream in(&buf);
    std::move(*this).serve(in, std::cout);
}

void Server::serve(std::istream& in, std::ostream& out) && {
    // Moving into a local destroys the server, and with it the handler and anything the handler
    // holds, when the loop returns.
    Server self = std::move(*this);
    std::string line;
    while (std::getline(in, line)) {
        // getline sets eof only when it stopped at end of input instead of at a line feed, so this
        // tells whether the line was terminated.
        const bool had_line_feed = !in.eof();
        if (!is_valid_utf8(line)) {
            // Like any other line that is not JSON: answered, and the session goes on.
            respond_err(out, nullptr, -32700, "parse error: the line is not valid UTF-8");
            continue;
        }
        // A carriage return is removed only before a line feed, so a line ending in CR LF is read
        // as that line alone.
        if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
        if (only_white_space(line)) continue;
        handle_line(self, line, out);
    }
}

void respond_ok(std::ostream& out, Json id, Json result) {
    write_msg(out, Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void respond_err(std::ostream& out, Json id, int64_t code, const std::string& message) {
    write_msg(out, Json{{"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}});
}

void write_msg(std::ostream& out, const Json& msg) {
    std::string line = to_compact(msg);
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    out.clear();  // a lost reply must not silence the ones after it
}

}  // namespace tavelin::mcp
