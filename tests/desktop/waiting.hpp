// What a download leaves behind, and holding a test server's connection at will (wait_until is
// in the shared fixtures).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "fixtures.hpp"

namespace tavelin::test {

// The length of a file, 0 when it cannot be read.
inline std::uint64_t file_length(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Keeps a server thread waiting (a stalled connection) until the test opens it; opens on destruction.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(600), [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    ~Gate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace tavelin::test
