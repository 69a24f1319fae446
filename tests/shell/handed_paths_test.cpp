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

// A dialog answers like a drop: the good paths go on, and the reason for the rest travels beside
// them; only a choice with nothing left is refused.
TEST(HandedPaths, DialogAnswers) {
    const std::string not_utf8 =
        "\"caf\xef\xbf\xbd.wav\" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.";
    struct Case {
        const char* name;
        std::vector<std::string> chosen;
        bool multiple;
        std::optional<std::string> answer;  // none: refused with `refusal`
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"cancelled or empty", {}, true, "null", ""},
        {"one file", {"/m/a \"b\".wav"}, false, R"("/m/a \"b\".wav")", ""},
        {"several files", {"/m/a.wav", "/m/b.wav"}, true, R"(["/m/a.wav","/m/b.wav"])", ""},
        {"several, one left out",
         {"/m/a.wav", "/m/caf\xe9.wav", "/m/b.wav"},
         true,
         R"({"paths":["/m/a.wav","/m/b.wav"],"refused":")" + std::string("\\\"caf\xef\xbf\xbd.wav\\\"") +
             R"( cannot be opened: its name is not valid UTF-8 text. Rename it and try again."})",
         ""},
        {"one file left out", {"/m/caf\xe9.wav"}, false, std::nullopt, not_utf8},
        {"several, all left out",
         {"/m/caf\xe9.wav", "/m/\xff.wav"},
         true,
         std::nullopt,
         not_utf8 + " 1 more file was left out too."},
    };
    for (const auto& c : cases) {
        HandedPaths h;
        for (const auto& p : c.chosen) h.add_local(p);
        const auto answer = dialog_answer(h, c.multiple);
        if (c.answer) {
            ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().to_string();
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(answer.ok()) << c.name << ": " << *answer;
            EXPECT_EQ(answer.error().to_string(), c.refusal) << c.name;
        }
    }
}

TEST(HandedPaths, DragEventsTellTheRefusalOnlyWithTheDrop) {
    HandedPaths h;
    h.add_local("/m/a.wav");
    h.add_remote("nas", "/share/b.wav");
    EXPECT_EQ(drag_event("enter", h), R"({"type":"enter","paths":["/m/a.wav"]})");
    EXPECT_EQ(drag_event("drop", h),
              R"({"type":"drop","paths":["/m/a.wav"],"refused":"\"b.wav\" is on another computer (nas). )"
              R"(Copy it to this computer and open it from there."})");
    EXPECT_EQ(drag_event("drop", HandedPaths{}), R"({"type":"drop","paths":[]})");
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
