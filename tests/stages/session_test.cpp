// Inference sessions: the loading errors, the shared environment and one run through a real model.
#include <gtest/gtest.h>

#include <fstream>

#include "networks.hpp"
#include "session.hpp"
#include "tavelin/text.hpp"

namespace tavelin {
namespace {

// A missing file gives a chain of exactly two links: the outer names the path being loaded, the
// inner is the runtime library's own text with an "ort: " prefix, and to_string joins the links
// with ": ".
TEST(BuildSession, MissingFileIsALoadingErrorOverTheLibraryText) {
    test::TempDir dir;
    const auto path = dir / "absent.onnx";
    const auto r = build_session(path);
    ASSERT_FALSE(r.ok());
    const auto& chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "loading " + path.string());
    EXPECT_EQ(chain[1], "ort: File at `" + path.string() + "` does not exist");
    EXPECT_EQ(r.error().to_string(),
              "loading " + path.string() + ": ort: File at `" + path.string() + "` does not exist");
}

// The 0xff byte makes the path invalid UTF-8, so the expected outer link uses path_text rather
// than string(), and the whole joined message must still pass is_valid_utf8.
TEST(BuildSession, PathIsShownAsTextEvenWhenNotUtf8) {
    test::TempDir dir;
    const auto path = dir / std::string("bad\xff.onnx");
    const auto r = build_session(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "loading " + path_text(path));
    EXPECT_TRUE(is_valid_utf8(r.error().to_string()));
}

// A readable file that is no model still fails with two links; the inner one must start with "ort:
// ", carry more than the prefix, and not be the missing-file message.
TEST(BuildSession, FileThatIsNotAModelGivesTheLibrarysOwnMessage) {
    test::TempDir dir;
    const auto path = dir / "notes.onnx";
    std::ofstream(path) << "these are not the weights you are looking for\n";
    const auto r = build_session(path);
    ASSERT_FALSE(r.ok());
    const auto& chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "loading " + path.string());
    // rfind with position 0 is a starts-with test: it returns 0 only when the prefix sits at the
    // front.
    EXPECT_EQ(chain[1].rfind("ort: ", 0), 0u) << chain[1];
    EXPECT_GT(chain[1].size(), 10u);
    EXPECT_EQ(chain[1].find("does not exist"), std::string::npos);
}

// The same file is loaded twice among three sessions, plus one load that fails, and the creation
// count still reads 1 afterwards, so none of these loads made a second environment.
TEST(BuildSession, SeveralSessionsShareOneEnvironment) {
    test::TempDir dir;
    test::make_network(dir.path(), "vae-enc");
    test::make_network(dir.path(), "sr-mel");
    std::vector<std::unique_ptr<Session>> sessions;
    for (const char* name : {"voxcpm2_vae_encoder.onnx", "mossformer2_sr_48k_m.onnx", "voxcpm2_vae_encoder.onnx"}) {
        auto s = build_session(dir / name);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        sessions.push_back(std::move(*s));
    }
    (void)build_session(dir / "missing.onnx");
    EXPECT_EQ(ort_environment_creations(), 1u);
    EXPECT_EQ(sessions[0]->input_names(), std::vector<std::string>{"audio"});
    EXPECT_EQ(sessions[1]->input_names(), std::vector<std::string>{"mel"});
}

TEST(SessionRun, ReturnsTheFirstOutputAndMapsEveryFailure) {
    test::TempDir dir;
    test::make_network(dir.path(), "vae-enc");
    auto s = build_session(dir / "voxcpm2_vae_encoder.onnx");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    std::vector<float> audio(64000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    const int64_t shape[] = {1, 1, 64000};
    // Input values equal their index, so the last of the 6,400 outputs (shape 1 x 64 x 100) can be
    // checked as 6399.
    auto out = (*s)->run("audio", shape, audio);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->shape, (std::vector<int64_t>{1, 64, 100}));
    ASSERT_EQ(out->values.size(), 6400u);
    EXPECT_EQ(out->values[6399], 6399.0f);

    // Too few values for the shape: refused before the library sees them.
    auto short_input = (*s)->run("audio", shape, std::span(audio).first(100));
    ASSERT_FALSE(short_input.ok());
    EXPECT_EQ(short_input.error().chain().size(), 1u);
    EXPECT_EQ(short_input.error().outermost().rfind("ort: ", 0), 0u);

    // Wrong input name: the library's message.
    auto wrong_name = (*s)->run("latent", shape, audio);
    ASSERT_FALSE(wrong_name.ok());
    EXPECT_EQ(wrong_name.error().outermost().rfind("ort: ", 0), 0u);
    // The library's message must name the input that was asked for.
    EXPECT_NE(wrong_name.error().outermost().find("latent"), std::string::npos) << wrong_name.error().outermost();
}

TEST(ShapeText, BracketsAndCommas) {
    const int64_t s[] = {1, 496, 960};
    EXPECT_EQ(shape_text(s), "[1, 496, 960]");
    // An empty shape still gets its brackets.
    EXPECT_EQ(shape_text({}), "[]");
}

}  // namespace
}  // namespace tavelin
