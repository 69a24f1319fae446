// Paths handed over by a drop or a file dialog: only names the page can hold as text, of files on
// this computer, go on; the rest is left out with one line saying why.
#include <gtest/gtest.h>

#include "handed_paths.hpp"

namespace tavelin::shell {
namespace {

TEST(HandedPaths, NamesThatAreNotUtf8AreLeftOutWithTheReason) {
    HandedPaths h;
    h.add_local("/music/caf\xc3\xa9.wav");
    h.add_local("/music/caf\xe9.wav");  // Latin-1: would come back as U+FFFD, naming no file
    h.add_local("/music/b.wav");
    EXPECT_EQ(h.paths(), (std::vector<std::string>{"/music/caf\xc3\xa9.wav", "/music/b.wav"}));
    EXPECT_EQ(h.refused(),
              "\"caf\xef\xbf\xbd.wav\" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.");
}

TEST(HandedPaths, FilesOfAnotherComputerAreLeftOutAndCounted) {
    HandedPaths h;
    h.add_remote("nas", "/share/talk.wav");
    h.add_local("/x/\xff");
    h.add_remote("other", "/y.wav");
    EXPECT_TRUE(h.paths().empty());
    EXPECT_EQ(h.refused(),
              "\"talk.wav\" is on another computer (nas). Copy it to this computer and open it from "
              "there. 2 more files were left out too.");

    HandedPaths fine;
    fine.add_local("/a.wav");
    EXPECT_EQ(fine.refused(), std::nullopt);
}

TEST(HandedPaths, ThisHost) {
    struct Case {
        const char* host;
        bool local;
    };
    for (const Case c : {Case{"", true}, Case{"localhost", true}, Case{"LocalHost", true}, Case{"studio", true},
                         Case{"STUDIO", true}, Case{"studio2", false}, Case{"otherhost", false}}) {
        EXPECT_EQ(is_this_host(c.host, "studio"), c.local) << c.host;
    }
    EXPECT_FALSE(is_this_host("x", ""));
}

}  // namespace
}  // namespace tavelin::shell
