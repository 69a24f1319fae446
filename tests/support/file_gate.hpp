// A FIFO in place of a file the code under test reads once. The reader blocks in open() until the
// gate's thread opens the other end, runs `on_open` and feeds it the file's bytes, so a test can
// act at the very moment the file is read, with no timing involved.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.hpp"

namespace tavelin::test {

class FileGate {
public:
    // Makes the FIFO at `path` (nothing may be there yet) and waits for its reader.
    FileGate(fs::path path, std::string content, std::function<void()> on_open);
    // Gives up waiting for a reader that never came and joins the thread; the FIFO stays.
    ~FileGate();
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;

    // Whether the file has been opened.
    bool opened() const { return opened_.load(); }

private:
    void serve();

    fs::path path_;
    std::string content_;
    std::function<void()> on_open_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavelin::test
