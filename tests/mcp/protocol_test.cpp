// The protocol loop, byte for byte: in-process on string streams with a recording tool handler,
// and end to end through the built program's pipes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "fixtures.hpp"
#include "json_line.hpp"
#include "mcp.hpp"
#include "server_process.hpp"

namespace tavelin::mcp {
namespace {

using test::run_server;

// Answers with the tool name and arguments it was given; arguments holding "fail" make an error.
class EchoHandler : public ToolHandler {
public:
    // The call counter belongs to the caller and must outlive the handler; serve_text keeps it in
    // its result, which is declared before the server and so destroyed after it.
    explicit EchoHandler(int* calls) : calls_(calls) {}
    ToolReply operator()(const std::string& tool, const Json& arguments) override {
        ++*calls_;
        // The text is compact JSON with keys in byte order, so "arguments" precedes "tool" however
        // the object is built; the table cases match on these exact bytes.
        const std::string text = to_compact(Json{{"arguments", arguments}, {"tool", tool}});
        // Only an object argument with a "fail" member gives an error result; null, arrays and
        // objects without it succeed.
        if (arguments.is_object() && arguments.contains("fail")) return ToolReply::failure(text);
        return ToolReply::success(text);
    }

private:
    int* calls_;
};

// calls counts handler invocations so a case can prove a request reached or skipped the tool.
struct Served {
    std::string out;
    int calls = 0;
};

// Runs a fresh server over the whole input and returns everything it wrote; serve is called on an
// rvalue, so each Server serves one run only.
Served serve_text(const std::string& input) {
    Served r;
    Server server = make_server();
    server.handler = std::make_unique<EchoHandler>(&r.calls);
    std::istringstream in(input);
    std::ostringstream out;
    // The loop ends at end of input; a last line with no line feed is still handled, as cases
    // below expect.
    std::move(server).serve(in, out);
    r.out = out.str();
    return r;
}

// The exact bytes of the initialize result, keys in byte order; init_with swaps the version when a
// request names another one.
const std::string kInitResult =
    R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Hollowick Tavelin repairs voice recordings )"
    R"(locally on this machine: removes mains hum, background noise, and normalizes loudness. Works on audio files )"
    R"(and on video files (the cleaned audio is remuxed back). Nothing is uploaded. Pass absolute file paths. )"
    R"(Processing takes roughly the length of the recording.","protocolVersion":"2025-06-18",)"
    R"("serverInfo":{"name":"hollowick-tavelin","version":"0.1.0"}})";

// Replaces the first occurrence of the ten-character version string, so init_with("1.0") gives the
// same result with protocolVersion "1.0".
std::string init_with(const std::string& version) {
    std::string r = kInitResult;
    r.replace(r.find("2025-06-18"), 10, version);
    return r;
}

// A parse error carries code -32700 and a null id, since no id could be read from the line, and
// ends with a line feed like every reply.
std::string parse_error(const std::string& what) {
    return R"({"error":{"code":-32700,"message":"parse error: )" + what +
           R"("},"id":null,"jsonrpc":"2.0"})"
           "\n";
}

// calls is the expected number of handler invocations, zero unless a case lists it.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
    int calls = 0;
};

// The table is built once, on the first call, and shared by later calls.
const std::vector<Case>& cases() {
    // Lines that are empty or white space only, bare values other than objects, batch arrays, and
    // objects with no id or a null id get no reply at all. Ids come back with their value and
    // type, number formatting pinned case by case; repeated members keep the last value; parse
    // failures answer with a null id and the loop goes on; nesting 128 deep is accepted and 129
    // refused.
    static const std::vector<Case> table = {
        // Lines that are skipped or ignored.
        {"empty line", "\n", ""},
        {"lone carriage return", "\r\n", ""},
        {"spaces and tabs", "  \t \n", ""},
        {"unicode white space only", "\u00a0\u2028\u3000\x0b\x0c\xc2\x85\n", ""},
        {"batch of valid requests",
         R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])"
         "\n",
         ""},
        {"number", "5\n", ""},
        {"string", "\"ping\"\n", ""},
        {"true", "true\n", ""},
        {"false", "false\n", ""},
        {"null", "null\n", ""},
        {"empty object", "{}\n", ""},
        {"notification without id",
         R"({"jsonrpc":"2.0","method":"ping"})"
         "\n",
         ""},
        {"null id",
         R"({"jsonrpc":"2.0","method":"ping","id":null})"
         "\n",
         ""},
        {"initialized notification",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n",
         ""},
        {"tools/call without id runs nothing",
         R"({"method":"tools/call","params":{"name":"repair_audio","arguments":{"path":"/x"}}})"
         "\n",
         "", 0},

        // Methods.
        {"ping",
         R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
         "\n",
         R"({"id":7,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"jsonrpc member never read",
         R"({"id":1,"method":"ping","jsonrpc":"1.0"})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"unknown method",
         R"({"id":"a","method":"foo"})"
         "\n",
         R"({"error":{"code":-32601,"message":"method not found: foo"},"id":"a","jsonrpc":"2.0"})"
         "\n"},
        {"method compared case-sensitively",
         R"({"id":1,"method":"Ping"})"
         "\n",
         R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})"
         "\n"},
        {"no method",
         R"({"id":1})"
         "\n",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"
         "\n"},
        {"host response message",
         R"({"id":1,"result":{}})"
         "\n",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"
         "\n"},
        {"method not a string",
         R"({"id":1,"method":["ping"]})"
         "\n",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"
         "\n"},
        {"prompts/list",
         R"({"id":3,"method":"prompts/list"})"
         "\n",
         R"({"id":3,"jsonrpc":"2.0","result":{"prompts":[]}})"
         "\n"},
        {"resources/list",
         R"({"id":3,"method":"resources/list","params":{"cursor":"x"}})"
         "\n",
         R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})"
         "\n"},
        {"initialize without params",
         R"({"id":1,"method":"initialize"})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult + "}\n"},
        {"initialize with params not an object",
         R"({"id":1,"method":"initialize","params":[1]})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult + "}\n"},
        {"initialize with a numeric protocolVersion",
         R"({"id":1,"method":"initialize","params":{"protocolVersion":2}})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult + "}\n"},
        {"initialize returns the requested version",
         R"({"id":1,"method":"initialize","params":{"protocolVersion":"1.0","capabilities":{}}})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":)" + init_with("1.0") + "}\n"},
        {"initialize twice answers twice",
         R"({"id":1,"method":"initialize"})"
         "\n"
         R"({"id":2,"method":"initialize"})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult +
             "}\n"
             R"({"id":2,"jsonrpc":"2.0","result":)" +
             kInitResult + "}\n"},

        // tools/call dispatch.
        {"tools/call without params",
         R"({"id":4,"method":"tools/call"})"
         "\n",
         R"({"error":{"code":-32602,"message":"unknown tool: "},"id":4,"jsonrpc":"2.0"})"
         "\n"},
        {"tools/call with a non-string name",
         R"({"id":4,"method":"tools/call","params":{"name":1}})"
         "\n",
         R"({"error":{"code":-32602,"message":"unknown tool: "},"id":4,"jsonrpc":"2.0"})"
         "\n"},
        {"tools/call for an unknown tool",
         R"({"id":4,"method":"tools/call","params":{"name":"Repair_audio"}})"
         "\n",
         R"({"error":{"code":-32602,"message":"unknown tool: Repair_audio"},"id":4,"jsonrpc":"2.0"})"
         "\n"},
        {"arguments missing become an empty object",
         R"({"id":5,"method":"tools/call","params":{"name":"repair_audio"}})"
         "\n",
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{},\"tool\":\"repair_audio\"}","type":"text"}],"isError":false}})"
         "\n",
         1},
        {"null arguments stay null",
         R"({"id":5,"method":"tools/call","params":{"name":"repair_audio","arguments":null}})"
         "\n",
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":null,\"tool\":\"repair_audio\"}","type":"text"}],"isError":false}})"
         "\n",
         1},
        {"tool error is a result, not a JSON-RPC error",
         R"({"id":2,"method":"tools/call","params":{"name":"repair_audio","arguments":{"fail":1,"b":[true]}}})"
         "\n",
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{\"b\":[true],\"fail\":1},\"tool\":\"repair_audio\"}","type":"text"}],"isError":true}})"
         "\n",
         1},

        // Ids come back as they were sent.
        {"string id",
         R"({"id":"abc","method":"ping"})"
         "\n",
         R"({"id":"abc","jsonrpc":"2.0","result":{}})"
         "\n"},
        {"fractional id",
         R"({"id":1.5,"method":"ping"})"
         "\n",
         R"({"id":1.5,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"boolean id",
         R"({"id":true,"method":"ping"})"
         "\n",
         R"({"id":true,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"object id with keys sorted",
         R"({"id":{"b":1,"a":2},"method":"ping"})"
         "\n",
         R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"array id",
         R"({"id":[2,"x",null],"method":"ping"})"
         "\n",
         R"({"id":[2,"x",null],"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"negative id",
         R"({"id":-42,"method":"ping"})"
         "\n",
         R"({"id":-42,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"largest unsigned id",
         R"({"id":18446744073709551615,"method":"ping"})"
         "\n",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"smallest signed id",
         R"({"id":-9223372036854775808,"method":"ping"})"
         "\n",
         R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"integer too large for 64 bits",
         R"({"id":100000000000000000000,"method":"ping"})"
         "\n",
         R"({"id":1e20,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"float with integral value",
         R"({"id":1.0,"method":"ping"})"
         "\n",
         R"({"id":1.0,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"trailing zeros dropped",
         R"({"id":2.50,"method":"ping"})"
         "\n",
         R"({"id":2.5,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"large exponent",
         R"({"id":1E300,"method":"ping"})"
         "\n",
         R"({"id":1e300,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"small exponent",
         R"({"id":1.5e-7,"method":"ping"})"
         "\n",
         R"({"id":1.5e-7,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"small plain decimal",
         R"({"id":0.00001,"method":"ping"})"
         "\n",
         R"({"id":0.00001,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"1e15 written out",
         R"({"id":1e15,"method":"ping"})"
         "\n",
         R"({"id":1000000000000000.0,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"shortest digits of 0.1+0.2",
         R"({"id":0.30000000000000004,"method":"ping"})"
         "\n",
         R"({"id":0.30000000000000004,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"negative zero float",
         R"({"id":-0.0,"method":"ping"})"
         "\n",
         R"({"id":-0.0,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"repeated member keeps the last value",
         R"({"id":1,"method":"ping","id":2})"
         "\n",
         R"({"id":2,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"repeated method keeps the last value",
         R"({"id":1,"method":"nope","method":"ping"})"
         "\n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},

        // Escapes: quote, backslash, short forms, \u00XX in lower case; the rest, non-ASCII included, raw.
        {"escapes in texts",
         R"({"id":"q\"b\\s\/","method":"m\u0001\u001F\b\t\n\f\r\u007f\u00e9\ud83d\ude00\u2028"})"
         "\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: m\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc3\xa9"
         "\xf0\x9f\x98\x80\xe2\x80\xa8\"},\"id\":\"q\\\"b\\\\s/\",\"jsonrpc\":\"2.0\"}\n"},
        {"nul character escaped",
         R"({"id":"a\u0000b","method":"ping"})"
         "\n",
         R"({"id":"a\u0000b","jsonrpc":"2.0","result":{}})"
         "\n"},

        // Line handling.
        {"crlf line", "{\"id\":1,\"method\":\"ping\"}\r\n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"last line without line feed", "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"
         R"({"id":2,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"json white space around the value", " \t{\"id\":1,\"method\":\"ping\"}\r \n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"non-UTF-8 line is a parse error and the loop goes on",
         "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n" +
             parse_error("the line is not valid UTF-8") +
             R"({"id":3,"jsonrpc":"2.0","result":{}})"
             "\n"},
        {"overlong encoding is a parse error", "\xc0\xaf\n{\"id\":3,\"method\":\"ping\"}\n",
         parse_error("the line is not valid UTF-8") + R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                                      "\n"},
        {"escaped lone surrogate is a parse error",
         R"({"id":1,"method":"\ud800"})"
         "\n",
         parse_error("syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed "
                     "by U+DC00..U+DFFF; last read: '\\\"\\\\ud800\\\"' at line 1, column 25")},

        // Parse errors: id null, and the loop goes on.
        {"lone brace", "{\n{\"id\":1,\"method\":\"ping\"}\n",
         parse_error("syntax error while parsing object key - unexpected end of input; expected string literal at "
                     "line 1, column 2") +
             R"({"id":1,"jsonrpc":"2.0","result":{}})"
             "\n"},
        {"two values on one line",
         R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})"
         "\n",
         parse_error("syntax error while parsing value - unexpected '{'; expected end of input at line 1, column 26")},
        {"value followed by form feed", "{\"id\":1,\"method\":\"ping\"}\f\n",
         parse_error("syntax error while parsing value - invalid literal; last read: '\\\"ping\\\"}<U+000C>'; "
                     "expected end of input at line 1, column 25")},
        {"byte order mark", "\xef\xbb\xbf{\"id\":1,\"method\":\"ping\"}\n",
         parse_error("unexpected byte order mark at line 1, column 1")},
        {"no-break space before the value", "\u00a0{\"id\":1,\"method\":\"ping\"}\n",
         parse_error("syntax error while parsing value - invalid literal; last read: '\xef\xbf\xbd' at line 1, "
                     "column 1")},
        {"trailing comma",
         R"({"id":1,"method":"ping",})"
         "\n",
         parse_error("syntax error while parsing object key - unexpected '}'; expected string literal at line 1, "
                     "column 25")},
        {"number out of range",
         R"({"id":1e400,"method":"ping"})"
         "\n",
         parse_error("number overflow parsing '1e400'")},
        {"arrays nested 129 deep", test::nested("[", "]", 129) + "\n",
         parse_error("arrays and objects nested deeper than 128 levels")},
        {"objects nested 129 deep", test::nested("{\"a\":", "}", 129, "1") + "\n",
         parse_error("arrays and objects nested deeper than 128 levels")},
        {"nesting of 128 is accepted",
         R"({"id":1,"method":"ping","params":)" + test::nested("[", "]", 127) + "}\n" + test::nested("[", "]", 128) +
             "\n",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},
    };
    return table;
}

// Every case gets its own server, so nothing carries from one case to the next; output is compared
// byte for byte, and the count checks that each case reached the tool exactly as often as listed.
TEST(Protocol, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Served r = serve_text(c.input);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST(Protocol, VeryLongLine) {
    // 4 << 20 is 4194304 'x' bytes used as the method name; the whole name must come back in the
    // error message, so nothing may cut a line of that length short.
    const std::string big(4 << 20, 'x');
    const Served r = serve_text(R"({"id":"big","method":")" + big + "\"}\n");
    EXPECT_EQ(r.out, R"({"error":{"code":-32601,"message":"method not found: )" + big +
                         R"("},"id":"big","jsonrpc":"2.0"})"
                         "\n");
}

// Byte order puts "" first, then "B" (0x42), "_" (0x5F), "a" (0x61), "aa", "b", and the two-byte é
// last since its first byte is 0xC3; insertion order plays no part.
TEST(Protocol, KeyOrderFollowsBytesNotInsertion) {
    Json v = Json::object();
    for (const char* k : {"b", "a", "B", "\xc3\xa9", "aa", "", "_"}) v[k] = 1;
    EXPECT_EQ(to_compact(v), "{\"\":1,\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xc3\xa9\":1}");
}

// The lone 0xff byte cannot start a UTF-8 sequence, so serialization writes U+FFFD (bytes EF BF
// BD) in its place and keeps the characters around it.
TEST(Protocol, InvalidUtf8InAReplyTextIsReplaced) {
    EXPECT_EQ(to_compact(Json("a\xff"
                              "b")),
              "\"a\xef\xbf\xbd"
              "b\"");
}

// ---- The built program, through its pipes.

const std::string kToolsResult =
    R"({"tools":[{"description":"Clean up a voice recording (wav, mp3, m4a, flac, ogg, or a video file): )"
    R"(auto-detect and remove mains hum, denoise with DeepFilterNet3, optionally apply studio enhancement )"
    R"((MossFormer2) for badly degraded audio, regenerate the voice through a neural codec (VoxCPM2 VAE )"
    R"(upsampler, on by default), and normalize loudness for publishing. Writes the repaired copy and returns )"
    R"(its path. The original file is never modified.","inputSchema":{"properties":{"dehum":{"description":)"
    R"("Remove mains hum. Default true.","type":"boolean"},"denoise":{"description":"Remove background noise. )"
    R"(Default true.","type":"boolean"},"enhance":{"description":"Studio enhancement for badly degraded audio )"
    R"((slower, replaces denoise). Default false.","type":"boolean"},"loudness":{"description":"Target )"
    R"(integrated LUFS, e.g. -16 for podcasts. Default -16. Pass 0 to skip normalization.","type":"number"},)"
    R"("output_path":{"description":"Where to write the repaired file. Default: '<name> (repaired).<ext>' next )"
    R"(to the original (wav for audio inputs).","type":"string"},"path":{"description":"Absolute path of the )"
    R"(recording (audio, or video whose voice track needs repair).","type":"string"},"upsample":{"description":)"
    R"("Regenerate the voice through a neural codec (VoxCPM2 VAE) for a smoother, fuller sound. Default )"
    R"(true.","type":"boolean"}},"required":["path"],"type":"object"},"name":"repair_audio"}]})";

// Four lines, three replies: the initialized notification is not answered, and the repair call on
// a missing file returns a tool result with isError true rather than a JSON-RPC error; standard
// error must stay empty.
TEST(ProgramProtocol, FullExchange) {
    const auto r = run_server(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"repair_audio","arguments":{"path":"/tmp/x.wav"}}})"
        "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        R"({"id":0,"jsonrpc":"2.0","result":)" + kInitResult + "}\n" + R"({"id":1,"jsonrpc":"2.0","result":)" +
            kToolsResult + "}\n" +
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"file not found: /tmp/x.wav","type":"text"}],"isError":true}})"
            "\n");
    EXPECT_EQ(r.err, "");
}

// The 0xfe byte is never valid UTF-8; the program answers that line with a null-id parse error,
// still serves the ping after it, and exits with status 0 when input ends.
TEST(ProgramProtocol, InvalidUtf8LineIsAnsweredAndLaterRequestsAreServed) {
    const auto r = run_server("{\"id\":1,\"method\":\"ping\"}\n\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        R"({"id":1,"jsonrpc":"2.0","result":{}})"
        "\n"
        R"({"error":{"code":-32700,"message":"parse error: the line is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})"
        "\n"
        R"({"id":2,"jsonrpc":"2.0","result":{}})"
        "\n");
}

// A CRLF line, an empty line that gets no reply, and a final request with no line feed that is
// still answered once input ends.
TEST(ProgramProtocol, LastLineWithoutLineFeed) {
    const auto r = run_server("{\"id\":1,\"method\":\"ping\"}\r\n\n{\"id\":\"z\",\"method\":\"ping\"}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                     "\n"
                     R"({"id":"z","jsonrpc":"2.0","result":{}})"
                     "\n");
}

// With no input the program writes nothing to either stream and exits with status 0.
TEST(ProgramProtocol, EmptyInputEndsQuietly) {
    const auto r = run_server("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Each reply must be readable before more input arrives, so replies leave per line rather than
// being held until input ends.
TEST(ProgramProtocol, EachReplyLeavesBeforeTheNextLineIsRead) {
    test::ServerProcess p;
    p.send(R"({"id":1,"method":"ping"})"
           "\n");
    EXPECT_EQ(p.read_line(30), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    p.send("{\"id\":2,");  // half a line: nothing may be answered yet
    // Only once the line is complete may the second reply come.
    p.send("\"method\":\"ping\"}\n");
    EXPECT_EQ(p.read_line(30), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    const auto r = p.finish();
    EXPECT_EQ(r.status, 0);
    // Both replies were already read, so nothing is left for finish to collect.
    EXPECT_EQ(r.out, "");
}

// With the host's end of stdout closed, each reply goes to a pipe with no reader, which by default
// raises SIGPIPE and ends a process; the server must outlive these writes and exit normally when
// input ends.
TEST(ProgramProtocol, HostClosingStdoutDoesNotKillTheServer) {
    test::ServerProcess p;
    p.drop_stdout();
    // Fifty pings make many writes into the closed pipe, not just one.
    for (int i = 0; i < 50; ++i)
        p.send(R"({"id":1,"method":"ping"})"
               "\n");
    const auto r = p.finish();
    EXPECT_EQ(r.status, 0) << "a broken stdout must not end the server by signal";
}

}  // namespace
}  // namespace tavelin::mcp
