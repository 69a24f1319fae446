/*
 * Shared test helpers: temporary directories removed on destruction, running a child command while
 * capturing its stdout, stderr and exit status, plain file reads, decoding any audio to mono 48
 * kHz floats with ffmpeg, writing float WAV files, generated speech, and looking at processes
 * through /proc. run_ok wraps run_command and records a non-fatal failure; decode_mono48k and
 * speech_samples run through run_ok. children_of and process_state both parse /proc stat files
 * through proc_stat, and has_ended builds on process_state.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

// The current environment handed to posix_spawnp, so a child sees the same variables as the tests.
extern char** environ;

namespace tavelin::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavelin-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so tmpl then holds the
    // directory it made.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(path_, ec);
}

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult r;
    int out_pipe[2], err_pipe[2];
    // On failure r is returned as it was built. O_CLOEXEC keeps the pipe ends from leaking into
    // the child; the copies made on fds 1 and 2 by dup2 stay open there.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null, so a child never waits on the test's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write ends, so each read sees end-of-file once the child and anything
    // it started have closed theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawnp returns its error number rather than setting errno, so rc goes to strerror.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        r.err = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    // Both pipes are drained together, so a child that fills one while the parent waits on the
    // other cannot stall.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative fd, so a closed stream stays out of later rounds.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as 128 plus the signal number, e.g. signal 9 gives
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

CommandResult run_ok(const std::vector<std::string>& argv) {
    CommandResult r = run_command(argv);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // The failure is non-fatal and shows the command line and its stderr; the result is still
    // returned.
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    return r;
}

// Set when the tests are compiled.
fs::path source_dir() { return TAVELIN_SOURCE_DIR; }
fs::path ffmpeg_dir() { return source_dir() / "tools" / "ffmpeg" / "system" / "bin"; }
fs::path shipped_models_dir() { return source_dir() / "models"; }

fs::path write_script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
}

// Plain reads: a stream's buffer throws on a read error (a /proc file whose process has just gone),
// where this returns what it got.
std::string read_file(const fs::path& file) {
    // Returns an empty string if the file cannot be opened and whatever was read before an error.
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<float> decode_mono48k(const fs::path& file) {
    // First audio stream only, mixed to one channel and resampled to 48 kHz, as raw little-endian
    // floats on stdout.
    const CommandResult r = run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-i", file.string(),
                                    "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"});
    // Trailing bytes short of a whole float are dropped; a failed decode gives no samples.
    std::vector<float> samples(r.out.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), r.out.data(), samples.size() * 4);
    return samples;
}

// A 44-byte header then the samples: one channel of 32-bit float at 48,000 Hz, so 192,000 bytes a
// second and 4 bytes a frame.
void write_wav_f32(const fs::path& file, const std::vector<float>& samples) {
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 4);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size counts everything after its own field: 36 header bytes plus the data.
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    f.write("data", 4);
    u32(data_bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
    if (!f) throw std::runtime_error("writing " + file.string());
}

void make_speech(const fs::path& file, const std::string& text) { write_wav_f32(file, speech_samples(text)); }

std::vector<float> speech_samples(const std::string& text) {
    TempDir dir;
    const fs::path raw = dir / "espeak.wav";
    // Spoken at 150 words a minute; the temporary file goes with dir when this returns.
    run_ok({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw.string(), text});
    return decode_mono48k(raw);
}

// The child exits at once and is reaped, so the returned pid names no live process until the
// number is reused.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

namespace {

// The fields of /proc/{pid}/stat after the program's name: the state first, then the parent.
std::optional<std::pair<std::string, std::string>> proc_stat(const fs::path& stat_file) {
    // The program's name may hold spaces or parentheses, so it runs from the first '(' to the last
    // ')'.
    const std::string stat = read_file(stat_file);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    return std::make_pair(stat.substr(open + 1, close - open - 1), stat.substr(close + 1));
}

}  // namespace

std::vector<ChildProcessInfo> children_of(pid_t parent) {
    std::vector<ChildProcessInfo> found;
    std::error_code ec;
    // Non-numeric entries are skipped; a process that ends between the listing and the read leaves
    // no stat and is skipped too.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = proc_stat(entry.path() / "stat");
        if (!stat) continue;
        std::istringstream rest(stat->second);
        std::string state;
        pid_t ppid = 0;
        // The parent is the second field after the name, right after the state.
        if (rest >> state >> ppid && ppid == parent) found.push_back({std::stoi(name), stat->first});
    }
    return found;
}

char process_state(pid_t pid) {
    const auto stat = proc_stat("/proc/" + std::to_string(pid) + "/stat");
    // '\0' means the stat file could not be read or parsed.
    if (!stat) return '\0';
    std::istringstream rest(stat->second);
    char state = '\0';
    return rest >> state ? state : '\0';
}

bool has_ended(pid_t pid) {
    const char state = process_state(pid);
    // A process that is gone or a zombie both count as ended.
    return state == '\0' || state == 'Z';
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms; false only once the deadline has passed with the predicate still false.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// depth copies of open, then inner, then depth copies of close, e.g. ("[", "]", 2, "x") gives
// "[[x]]"; a depth of 0 or less gives inner alone.
std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace tavelin::test
