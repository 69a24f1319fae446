/*
 * Assembles the server the executable runs: its identity and usage text, which initialize sends
 * back, the single repair tool definition it lists, and the handler that answers that tool's
 * calls.
 */
#include "app.hpp"

#include "repair_tool.hpp"

namespace tavelin::mcp {

Server make_server() {
    Server server;
    server.name = "hollowick-tavelin";
    server.version = TAVELIN_MCP_VERSION;
    server.instructions =
        "Hollowick Tavelin repairs voice recordings locally on this machine: removes mains hum, background noise, "
        "and normalizes loudness. Works on audio files and on video files (the cleaned audio is remuxed back). "
        "Nothing is uploaded. Pass absolute file paths. Processing takes roughly the length of the recording.";
    server.tools.push_back(repair_audio_tool());
    server.handler = std::make_unique<RepairHandler>();
    return server;
}

}  // namespace tavelin::mcp
