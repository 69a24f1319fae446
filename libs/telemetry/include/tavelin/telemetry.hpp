// Anonymous usage statistics: a handle that records events and one background thread, named
// "telemetry", that batches them, posts them to the service and keeps unsent ones on disk across
// runs. Producers never block and never see an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tavelin/channel.hpp"

namespace tavelin::telemetry {

// One usage record: the event name and an optional number.
struct Event {
    std::string e;
    std::optional<double> d;
};

namespace msg {
struct Track {
    Event event;
};
struct SetEnabled {
    bool enabled = true;
};
struct Close {};
}  // namespace msg
using Msg = std::variant<msg::Track, msg::SetEnabled, msg::Close>;

// Timings of the thread. The defaults are the product's; tests shorten them.
struct Options {
    std::chrono::milliseconds receive_timeout{5000};  // the thread's only periodic wake-up
    std::chrono::seconds batch_age{30};               // a non-empty buffer is sent once this old
    std::chrono::seconds request_timeout{10};         // per upload
    std::chrono::milliseconds close_wait{400};        // how long close() keeps its caller
    std::function<void()> on_thread_end;              // called last on the thread, for tests
};

class Telemetry {
public:
    Telemetry() = default;  // a handle whose sends all fail

    // Starts the thread (detached). A thread that cannot start is ignored: sends then fail silently.
    static Telemetry start(std::filesystem::path dir, std::string app, std::string version, bool enabled,
                           Options options = {});

    // Records an event without a number.
    void track(const std::string& name) const;
    // Sends a message; false when the thread is gone (the message is dropped).
    bool send(Msg m) const;
    // Asks the thread to close (record "app_close", upload, spill to the queue file), then keeps the
    // caller for the close wait. Does not wait for the thread itself.
    void close() const;

private:
    ChannelSender<Msg> tx_;
    std::chrono::milliseconds close_wait_{400};
};

}  // namespace tavelin::telemetry
