// The media player's source element for asset URLs, loaded the way the web view's media process
// loads it: as a plugin found through GST_PLUGIN_PATH, picked by the URL's scheme.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "asset_scope.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using tavelin::shell::asset_url_for;
using tavelin::test::read_file;
using tavelin::test::TempDir;

namespace {

// Points GStreamer at the built plugin folder and gives each test its own asset folder inside a
// fresh temporary directory.
class MediaSource : public ::testing::Test {
protected:
    // Runs once, before gst_init, because GStreamer reads the plugin path and the registry file
    // when it starts. GST_REGISTRY is set with overwrite 0, so a registry location already in the
    // environment is kept, while GST_PLUGIN_PATH is always replaced.
    static void SetUpTestSuite() {
        setenv("GST_PLUGIN_PATH", TAVELIN_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", (fs::temp_directory_path() / "tavelin-gst-registry.bin").c_str(), 0);
        gst_init(nullptr, nullptr);
    }
    void SetUp() override {
        view = tmp.path() / "cache" / "view";
        fs::create_directories(view);
        // Each test points TAVELIN_ASSET_ROOT at its own view folder before it builds any
        // pipeline.
        setenv("TAVELIN_ASSET_ROOT", view.c_str(), 1);
    }

    // Runs the pipeline to its end; the text of its error, or "" at end of stream.
    static std::string run(const std::string& description) {
        GError* err = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
        if (!pipeline) {
            std::string text = err ? err->message : "parse failed";
            g_clear_error(&err);
            return text;
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Blocks until the first error or end-of-stream message arrives, for at most 120 s; a null
        // message means neither came in time.
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        std::string result = msg ? "" : "timed out";
        if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            // An empty or missing error text still returns "error", because "" is reserved for a
            // clean end of stream.
            result = e && e->message && *e->message ? e->message : "error";
            g_clear_error(&e);
        }
        if (msg) gst_message_unref(msg);
        gst_object_unref(bus);
        // GStreamer expects a pipeline to be in the NULL state before its last reference is
        // dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return result;
    }

    TempDir tmp;
    fs::path view;
};

}  // namespace

// Checks that the element registered for the asset URL scheme is this plugin's own element, and
// not just that some source was found.
TEST_F(MediaSource, TheAssetSchemePicksOurElement) {
    tavelin::test::run_ok(
        {"sox", "-n", "-r", "48000", "-c", "1", (view / "a.wav").string(), "synth", "0.5", "sine", "440"});
    GError* err = nullptr;
    GstElement* src = gst_element_make_from_uri(GST_URI_SRC, asset_url_for(view / "a.wav").c_str(), nullptr, &err);
    ASSERT_NE(src, nullptr) << (err ? err->message : "");
    GstElementFactory* factory = gst_element_get_factory(src);
    EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "tavelinassetsrc");
    gst_object_unref(src);
}

TEST_F(MediaSource, ReadsAFileUnderTheFolderByteForByte) {
    std::string bytes;
    // 300,000 bytes of a pattern that repeats every 251 bytes, so any block that a read drops,
    // repeats or reorders shows up as a difference.
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
    fs::create_directories(view / "sub");
    std::ofstream(view / "sub" / "raw.bin", std::ios::binary) << bytes;
    fs::path out = tmp.path() / "copy.bin";
    auto error = run("tavelinassetsrc location=\"" + asset_url_for(view / "sub" / "raw.bin") +
                     "\" ! filesink location=\"" + out.string() + "\"");
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(out), bytes);
}

TEST_F(MediaSource, DecodesAndSeeksAWavPreview) {
    tavelin::test::run_ok(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", (view / "p.wav").string(), "synth", "3", "sine", "300"});
    GError* err = nullptr;
    // uridecodebin chooses its source by the URL's scheme, so this goes through the same plugin
    // lookup a media player uses.
    GstElement* pipeline = gst_parse_launch(
        ("uridecodebin uri=\"" + asset_url_for(view / "p.wav") + "\" ! audioconvert ! fakesink sync=false").c_str(),
        &err);
    ASSERT_NE(pipeline, nullptr);
    // Paused is enough for preroll, so duration and seeking can be queried without playing.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gint64 duration = 0;
    ASSERT_TRUE(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
    EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, 3.0, 0.01);
    EXPECT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                        2 * GST_SECOND));
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gint64 position = 0;
    ASSERT_TRUE(gst_element_query_position(pipeline, GST_FORMAT_TIME, &position));
    // After a flushing, accurate seek to 2 s and a settled state change, the position must be
    // within 50 ms of 2 s.
    EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 2.0, 0.05);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

TEST_F(MediaSource, RefusesFilesOutsideTheFolder) {
    // secret.wav sits one level above the folder and is reached three ways: its direct path, a ..
    // step out of the folder, and a link inside the folder that points out.
    std::ofstream(tmp.path() / "cache" / "secret.wav") << "secret";
    fs::create_symlink(tmp.path() / "cache" / "secret.wav", view / "link.wav");
    fs::path out = tmp.path() / "leak.bin";
    for (const auto& url : {asset_url_for(tmp.path() / "cache" / "secret.wav"),
                            asset_url_for(view / ".." / "secret.wav"), asset_url_for(view / "link.wav")}) {
        auto error = run("tavelinassetsrc location=\"" + url + "\" ! filesink location=\"" + out.string() + "\"");
        EXPECT_NE(error, "") << url;
        // Either no file was made or it is empty, so a refusal must not let any bytes through
        // before the error.
        EXPECT_TRUE(!fs::exists(out) || fs::file_size(out) == 0) << url;
    }
}
