// The small-file reader and writer against real things at the path: folders, FIFOs (with and
// without a process at the other end), a device, links, and files past the size bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "tavelin/regular_file.hpp"

namespace tavelin::test {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread of its own; a call that blocks (a FIFO opened for reading waits for a
// writer for ever) fails the test instead of hanging it.
template <class Fn>
auto finishes(Fn fn) -> std::optional<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }

TEST(ReadRegularFile, OnlyARegularFileWithinTheBoundIsRead) {
    TempDir dir;
    { std::ofstream(dir / "small") << "hello"; }
    fs::create_directory(dir / "folder");
    make_fifo(dir / "fifo");
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    { std::ofstream(dir / "huge"); }
    fs::resize_file(dir / "huge", 1ull << 40);  // sparse: a terabyte that takes no room

    struct Case {
        fs::path path;
        size_t bound;
        std::optional<std::string> text;  // none: refused
    };
    const std::vector<Case> cases = {
        {dir / "small", 5, "hello"},           {dir / "small", 4, std::nullopt},
        {dir / "link", 100, "hello"},          {dir / "dangling", 100, std::nullopt},
        {dir / "missing", 100, std::nullopt},  {dir / "folder", 100, std::nullopt},
        {dir / "fifo", 100, std::nullopt},     {"/dev/zero", 100, std::nullopt},
        {dir / "huge", 1 << 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto read = finishes([&] { return read_regular_file(c.path, c.bound); });
        ASSERT_TRUE(read) << "the read did not return";
        if (c.text) {
            ASSERT_TRUE(read->ok()) << read->error().to_string();
            EXPECT_EQ(read->value(), *c.text);
        } else {
            EXPECT_FALSE(read->ok());
        }
    }
    EXPECT_EQ(read_regular_file(dir / "folder", 100).error().to_string(), "not a regular file");
    EXPECT_EQ(read_regular_file(dir / "small", 4).error().to_string(), "larger than 4 bytes");
    EXPECT_EQ(read_regular_file(dir / "missing", 4).error().to_string(), "No such file or directory");
}

TEST(ReadRegularFile, AFifoWithAWriterIsStillRefused) {
    TempDir dir;
    make_fifo(dir / "fifo");
    // A writer that never writes: a read from the FIFO would wait on it for ever.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open((dir / "fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const auto read = finishes([&] { return read_regular_file(dir / "fifo", 100); });
    ASSERT_TRUE(read) << "the read did not return";
    EXPECT_FALSE(read->ok());
    ::close(writer);
    ::close(reader);
}

TEST(WriteRegularFile, CreatesOrTruncatesARegularFileAndRefusesAnythingElse) {
    TempDir dir;
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write_regular_file(dir / "new", "fresh").ok());
    EXPECT_EQ(read_file(dir / "new"), "fresh");
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0644));
    ::umask(mask);

    { std::ofstream(dir / "old") << "a much longer old content"; }
    const std::vector<std::string> lines = {"one\n", "two\n"};
    ASSERT_TRUE(write_regular_file(dir / "old", lines).ok());
    EXPECT_EQ(read_file(dir / "old"), "one\ntwo\n");

    fs::create_directory(dir / "folder");
    make_fifo(dir / "fifo");
    for (const auto& p : {dir / "folder", dir / "fifo"}) {
        SCOPED_TRACE(p.string());
        const auto written = finishes([&] { return write_regular_file(p, "x"); });
        ASSERT_TRUE(written) << "the write did not return";
        EXPECT_FALSE(written->ok());
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    // With a reader at the other end the FIFO opens at once; nothing may reach that reader.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto written = finishes([&] { return write_regular_file(dir / "fifo", "x"); });
    ASSERT_TRUE(written) << "the write did not return";
    EXPECT_EQ(written->error().to_string(), "not a regular file");
    char c;
    EXPECT_LE(::read(reader, &c, 1), 0);
    ::close(reader);
}

}  // namespace
}  // namespace tavelin::test
