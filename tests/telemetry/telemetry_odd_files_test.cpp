// The telemetry thread with odd things at its two files: a folder, a FIFO, a file far too large.
// It runs as if neither file were there (a fresh id, nothing queued) and never blocks on them,
// neither at start nor when it spills unsent events at close.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "telemetry_env.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;

enum class Odd { Folder, Fifo, TooLarge };

void plant(Odd kind, const fs::path& p, const std::string& filler) {
    switch (kind) {
        case Odd::Folder: fs::create_directory(p); break;
        case Odd::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Odd::TooLarge: {
            std::ofstream out(p, std::ios::binary);
            for (size_t n = 0; n < (32u << 20); n += filler.size()) out << filler;
            break;
        }
    }
}

TEST(TelemetryOddFiles, StartReadsPastThemAndUploadsAFreshId) {
    for (Odd kind : {Odd::Folder, Odd::Fifo, Odd::TooLarge}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        plant(kind, dir / "telemetry-id", "0123456789abcdef");
        plant(kind, dir / "telemetry-queue.jsonl", "{\"e\":\"queued\"}\n");
        HttpRecorder server(204);
        {
            TelemetryRun run(dir.path(), server.base_url(), true);
            run.handle.track("a");
            ASSERT_TRUE(run.close_and_wait()) << "the thread did not end";
        }
        ASSERT_EQ(server.requests().size(), 1u);
        const auto body = nlohmann::json::parse(server.requests()[0].body);
        std::vector<std::string> names;
        for (const auto& e : body["events"]) names.push_back(e["e"]);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "app_close"})) << "nothing comes from the odd queue";
        const std::string id = body["installId"];
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        if (kind == Odd::Folder) {
            EXPECT_TRUE(fs::is_directory(dir / "telemetry-id"));
        }
        if (kind == Odd::Fifo) {
            EXPECT_TRUE(fs::is_fifo(dir / "telemetry-id"));
        }
        if (kind == Odd::TooLarge) {
            EXPECT_EQ(read_file(dir / "telemetry-id"), id) << "replaced by the fresh id";
        }
    }
}

TEST(TelemetryOddFiles, SpillingAtCloseSkipsAFifoOrFolderAtTheQueuePath) {
    for (Odd kind : {Odd::Folder, Odd::Fifo}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        HttpRecorder dropper(0, HttpRecorder::Mode::Drop);
        TelemetryRun run(dir.path(), dropper.base_url(), true);
        // The 20th event makes the thread upload, so by then it has read and removed the queue file.
        for (int i = 0; i < 20; ++i) run.handle.track("e");
        ASSERT_TRUE(dropper.wait_for(1, 60s));
        plant(kind, dir / "telemetry-queue.jsonl", "");
        EXPECT_TRUE(run.close_and_wait()) << "the thread did not end";
        if (kind == Odd::Folder) {
            EXPECT_TRUE(fs::is_directory(dir / "telemetry-queue.jsonl"));
        }
        if (kind == Odd::Fifo) {
            EXPECT_TRUE(fs::is_fifo(dir / "telemetry-queue.jsonl"));
        }
    }
}

}  // namespace
}  // namespace tavelin::test
