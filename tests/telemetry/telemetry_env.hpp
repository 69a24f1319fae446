// Starting the telemetry thread against a local server and waiting for it to end.
#pragma once

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "http_recorder.hpp"
#include "tavelin/telemetry.hpp"

namespace tavelin::test {

// One thread's run: the base URL is set before the thread starts and stays until it has ended.
class TelemetryRun {
public:
    TelemetryRun(const fs::path& dir, const std::string& base, bool enabled,
                 std::chrono::seconds batch_age = std::chrono::seconds(3600),
                 std::chrono::milliseconds receive_timeout = std::chrono::milliseconds(100)) {
        ::setenv("HOLLOWICK_API_BASE", base.c_str(), 1);
        telemetry::Options o;
        o.receive_timeout = receive_timeout;
        o.batch_age = batch_age;
        o.close_wait = std::chrono::milliseconds(0);
        o.on_thread_end = [p = ended_] { p->set_value(); };
        handle = telemetry::Telemetry::start(dir, "tavelin", "1.2.3", enabled, o);
    }
    ~TelemetryRun() {
        handle.close();
        wait_end();
    }
    // Closes and waits until the thread has written its files and ended; false when it did not end.
    bool close_and_wait() {
        handle.close();
        return wait_end();
    }
    bool wait_end() {
        if (!waited_) {
            ended_in_time_ = ended_->get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
            waited_ = true;
        }
        return ended_in_time_;
    }

    telemetry::Telemetry handle;

private:
    std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
    bool waited_ = false;
    bool ended_in_time_ = false;
};

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace tavelin::test
