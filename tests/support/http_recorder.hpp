// A real HTTP server on 127.0.0.1 for tests: records every POST it receives and answers with a
// chosen status, or (in drop mode) accepts connections and closes them without an answer, or answers
// the status with a body that breaks off or stalls after its first bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavelin::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

class HttpRecorder {
public:
    enum class Mode {
        Answer,
        Drop,
        BodyBreaks,  // the head, a few bytes of the announced body, then the connection closes
        BodyStalls,  // the head, a few bytes of the announced body, then nothing until the client hangs up
    };
    explicit HttpRecorder(int status = 204, Mode mode = Mode::Answer);
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    std::vector<RecordedRequest> requests() const;
    // Connections accepted (drop mode counts them too).
    int connections() const;
    // Waits until at least `n` requests (or, in drop mode, connections) arrived.
    bool wait_for(size_t n, std::chrono::seconds timeout = std::chrono::seconds(120)) const;

private:
    void answer_then_misbehave(int fd, int status);
    void settle(std::optional<RecordedRequest> request);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    int connections_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace tavelin::test
