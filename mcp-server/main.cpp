// tavelin-mcp: a Model Context Protocol server offering the repair_audio tool on stdin/stdout.
#include <csignal>

#include "app.hpp"
#include "host_signals.hpp"

int main() {
    // Before anything starts a thread: every thread leaves these signals to the one that handles them.
    tavelin::mcp::end_repairs_on_host_signals();
    // A host or ffmpeg child that went away must show up as a failed write, not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    tavelin::mcp::make_server().serve();
    tavelin::mcp::end_without_host_signals();
    return 0;
}
