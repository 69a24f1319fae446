// tavelin-mcp: a Model Context Protocol server offering the repair_audio tool on stdin/stdout.
#include <csignal>

#include "app.hpp"

int main() {
    // A host or ffmpeg child that went away must show up as a failed write, not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    tavelin::mcp::make_server().serve();
    return 0;
}
