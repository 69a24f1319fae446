// What the runs of this process hold outside its memory: their temporary files and their ffmpeg
// children. A program that ends while a run is under way on another thread cannot wait for the run
// to unwind; end_runs_for_exit (engine.hpp) clears all of it through this registry instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <mutex>

namespace tavelin::run_registry {

// Holds the registry. Creating or removing a recorded file, and starting a recorded child, happen
// while a Lock is held, so that the end of the program cannot fall between the act and its record.
class Lock {
public:
    Lock();
    // True once the program is ending: nothing new may be created or started.
    bool ending() const;
    void add_file(const std::filesystem::path& p);
    void drop_file(const std::filesystem::path& p);
    // Whether a recorded file is the file `st` describes (same device and inode).
    bool holds(const struct stat& st) const;
    void add_child(pid_t pid);
    void drop_child(pid_t pid);
    // Lets go before the end of the scope.
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

// Refuses anything new from now on, kills every recorded child and waits until it can no longer
// write, then removes every recorded file.
void end_all();

}  // namespace tavelin::run_registry
