// Runs the built tavelin-mcp as a child with pipes on all three standard streams.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::test {

std::filesystem::path mcp_binary();

struct ServerOptions {
    std::filesystem::path binary = mcp_binary();
    // Variables to set (a value) or remove (nullopt) in the child's copy of this environment.
    std::map<std::string, std::optional<std::string>> env;
    // The child gets only the variables `env` sets, as an MCP host starts a server.
    bool only_env = false;
    std::filesystem::path cwd;  // empty: this process's working directory
    // Started with these signals ignored, as nohup or a shell's background job starts a program.
    std::vector<int> ignored_signals;
};

struct ServerRun {
    int status = -1;  // exit status; -1 when a signal ended the server
    int signal = 0;   // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;
};

class ServerProcess {
public:
    explicit ServerProcess(const ServerOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void send(std::string_view bytes);
    // The next line written on stdout, without its line feed; none at end of output or after
    // `timeout_s` seconds.
    std::optional<std::string> read_line(double timeout_s = 600);
    // Closes the read end of the child's stdout: its later replies hit a broken pipe.
    void drop_stdout();
    // Closes stdin: the server reads the end of its input.
    void close_input();
    // Collects the rest of both outputs and waits for the exit, with stdin left as it is.
    ServerRun wait_for_exit(double timeout_s = 600);
    // Closes stdin, then waits for the exit.
    ServerRun finish(double timeout_s = 600);
    // Everything the child has written to stderr so far.
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    bool pump(double timeout_s);  // reads what is there; false on timeout
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, errfd_ = -1;
    std::string out_buf_, err_;
};

// Feeds `input`, closes stdin and returns what the server wrote and how it exited.
ServerRun run_server(std::string_view input, const ServerOptions& options = {});

}  // namespace tavelin::test
