// Usage events recorded by start-up and the commands, as the service receives them at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "headless_host.hpp"
#include "http_recorder.hpp"

namespace tavelin::test {
namespace {

// Flattens the events of every recorded request into lines of the form "name" or "name data". For
// example, a batch_run event with d 3.0 becomes "batch_run 3.0" via dump(). The data of app_close
// is left out.
std::vector<std::string> sent_events(const HttpRecorder& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        const auto batch = nlohmann::json::parse(r.body);
        for (const auto& e : batch["events"]) {
            std::string line = e["e"];
            if (e.contains("d") && e["e"] != "app_close") line += " " + e["d"].dump();
            out.push_back(line);
        }
    }
    return out;
}

// Each test runs once per program (the base URL is read when the telemetry thread starts).
TEST(CommandTelemetry, EventsOfStartUpAndCommandsReachTheServiceAtExit) {
    // The recorder answers every upload with status 204.
    HttpRecorder server(204);
    ::setenv("HOLLOWICK_API_BASE", server.base_url().c_str(), 1);
    // Made after the variable is set, so the telemetry thread reads the recorder's address when it
    // starts.
    BackendUnderTest b;
    b.wait_ready();
    const fs::path in = b.host.root() / "in.wav";
    make_tone(in, 1.0);
    const std::string off = recipe_json();
    // Rejected calls record nothing.
    EXPECT_FALSE(b("start_job", "{\"input\":" + quoted(in) + ",\"output\":\"/x.wav\"}").ok);
    EXPECT_FALSE(b("batch_run", "{\"paths\":[],\"outDir\":\"/o\",\"recipe\":" + off + "}").ok);
    // "upsampler" absent counts as on.
    const std::string upsampler_absent =
        R"({"dehum":false,"denoise":"off","studio":false,"bandwidth":false,"loudness":"off"})";
    // The expected list below shows that this call records repair_run and upsample_run, while the
    // next call, with the off recipe, records only repair_run.
    EXPECT_TRUE(b("start_job", "{\"input\":" + quoted(in) + ",\"output\":" + quoted(b.host.root() / "a.wav") +
                                   ",\"recipe\":" + upsampler_absent + "}")
                    .ok);
    EXPECT_TRUE(b("start_job", "{\"input\":" + quoted(in) + ",\"output\":" + quoted(b.host.root() / "b.wav") +
                                   ",\"recipe\":" + off + "}")
                    .ok);
    // Three inputs give the batch_run event its data, 3.0.
    EXPECT_TRUE(b("batch_run", "{\"paths\":[" + quoted(in) + "," + quoted(in) + "," + quoted(in) +
                                   "],\"outDir\":" + quoted(b.host.root()) + ",\"recipe\":" + off + "}")
                    .ok);
    // The batch must finish before on_exit, so that its events are in place when they are sent.
    ASSERT_TRUE(b.host.wait_event("tavelin:batch-done"));
    const auto before = std::chrono::steady_clock::now();
    b.backend->on_exit();
    // on_exit is required to block for at least 400 ms while it hands the events to the service.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    ASSERT_TRUE(server.wait_for(1));
    EXPECT_EQ(sent_events(server), (std::vector<std::string>{"app_open", "repair_run", "upsample_run", "repair_run",
                                                             "batch_run 3.0", "app_close"}));
    // The first request body also carries the app name and version beside its events.
    const auto batch = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(batch["app"], "tavelin");
    EXPECT_EQ(batch["version"], "0.5.0");
    // Start-up leaves a telemetry-id file in the config directory.
    EXPECT_TRUE(fs::exists(b.host.root() / "config" / "telemetry-id"));
}

TEST(CommandTelemetry, OffInTheSettingsFileNothingIsRecordedOrSent) {
    HttpRecorder server(204);
    ::setenv("HOLLOWICK_API_BASE", server.base_url().c_str(), 1);
    // The callback runs before the back end starts. It writes a settings file with analytics off
    // and a queue line standing for an earlier session.
    BackendUnderTest b([](HeadlessHost& host) {
        fs::create_directories(*host.app_config_dir());
        std::ofstream(*host.app_config_dir() / "settings.json") << "{\n  \"analytics\": false\n}";
        std::ofstream(*host.app_config_dir() / "telemetry-queue.jsonl") << "{\"e\":\"from last time\"}\n";
    });
    b.wait_ready();
    EXPECT_TRUE(b("batch_run", "{\"paths\":[\"/none.wav\"],\"outDir\":\"/\",\"recipe\":" + recipe_json() + "}").ok);
    ASSERT_TRUE(b.host.wait_event("tavelin:batch-done"));
    b.backend->on_exit();
    // The second of sleep gives any upload time to arrive before the test checks that none did.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(*b.host.app_config_dir() / "telemetry-queue.jsonl")) << "removed unread, none written";
}

// set_analytics false, sent after the batch was accepted, drops the events already buffered.
// get_settings then reflects the change.
TEST(CommandTelemetry, SwitchedOffByTheCommandDropsWhatWasBuffered) {
    HttpRecorder server(204);
    ::setenv("HOLLOWICK_API_BASE", server.base_url().c_str(), 1);
    BackendUnderTest b;
    b.wait_ready();
    EXPECT_TRUE(b("batch_run", "{\"paths\":[\"/none.wav\"],\"outDir\":\"/\",\"recipe\":" + recipe_json() + "}").ok);
    EXPECT_EQ(b("set_analytics", R"({"enabled":false})").text, "null");
    EXPECT_EQ(b("get_settings").text, R"({"analytics":false})");
    ASSERT_TRUE(b.host.wait_event("tavelin:batch-done"));
    b.backend->on_exit();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(server.requests().empty()) << "app_open and batch_run were dropped, app_close not recorded";
}

}  // namespace
}  // namespace tavelin::test
