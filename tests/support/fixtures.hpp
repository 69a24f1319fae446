// Test fixtures: temporary folders, running real tools, and making real audio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavelin::test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched on PATH) with the arguments, no shell, stdin from /dev/null.
CommandResult run_command(const std::vector<std::string>& argv);
// Same, failing the current test (and returning the result) when the exit status is not 0.
CommandResult run_ok(const std::vector<std::string>& argv);

fs::path source_dir();          // the repository checkout
fs::path ffmpeg_dir();          // folder holding the ffmpeg and ffprobe the tests use
fs::path shipped_models_dir();  // the network files shipped in the repository (models/)

// An executable /bin/sh script: `body` after the "#!/bin/sh" line.
fs::path write_script(const fs::path& file, const std::string& body);

// The whole content of a file (empty when it cannot be read).
std::string read_file(const fs::path& file);

// Decodes any file to mono 48 kHz float samples with ffmpeg.
std::vector<float> decode_mono48k(const fs::path& file);
// Writes samples (mono, 48 kHz) as a 32-bit float WAV, so nothing is lost.
void write_wav_f32(const fs::path& file, const std::vector<float>& samples);
// Speech from espeak-ng, resampled to mono 48 kHz float WAV at `file`.
void make_speech(const fs::path& file, const std::string& text);
// Speech samples (mono 48 kHz) from espeak-ng.
std::vector<float> speech_samples(const std::string& text);

// The id of a process that has ended and been reaped, so it names nobody (until the system reuses it).
pid_t dead_pid();

struct ChildProcessInfo {
    pid_t pid;
    std::string comm;  // the program's name as the system keeps it
};
// The processes whose parent is `parent`, from /proc.
std::vector<ChildProcessInfo> children_of(pid_t parent);
// The state letter /proc gives for `pid` ('R', 'S', 'Z' for a zombie nobody has reaped yet, …), or
// '\0' once the pid names no process.
char process_state(pid_t pid);
// Gone, or a zombie nobody has reaped yet: either way it can no longer do anything.
bool has_ended(pid_t pid);

// Polls `pred` until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(120));

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`: deeply nested JSON.
std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner = "");

}  // namespace tavelin::test
