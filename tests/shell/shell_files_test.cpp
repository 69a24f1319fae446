// The shell's pieces that need no window: the embedded page table, the asset scope and its byte
// ranges, and the URLs the page may open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "asset_response.hpp"
#include "asset_scope.hpp"
#include "embedded_files.hpp"
#include "fixtures.hpp"
#include "url_patterns.hpp"

// The fixture page table, defined outside this file and linked in.
extern const tavelin::shell::EmbeddedFile tavelin_fixture_files[];
extern const std::size_t tavelin_fixture_files_count;

namespace fs = std::filesystem;
using namespace tavelin::shell;
using tavelin::test::read_file;
using tavelin::test::TempDir;

namespace {

// Creates missing parent folders first and writes in binary mode so the text reaches disk byte for
// byte.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads the answered slice through the open descriptor at r.offset, as a server would send it;
// pread leaves the descriptor's file position alone. A failed read gives an empty string, and a
// short read gives a shorter one.
std::string read_answer(const AssetResponse& r) {
    std::string out(r.length, '\0');
    ssize_t n = ::pread(r.fd, out.data(), out.size(), static_cast<off_t>(r.offset));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Owns the descriptor an answer opens, so it is closed even when an assertion returns early.
struct Answer {
    AssetResponse r;
    ~Answer() {
        if (r.fd >= 0) ::close(r.fd);
    }
};

}  // namespace

TEST(EmbeddedPage, EveryFileOfTheFolderIsStoredCompressedAndComesBackByteForByte) {
    std::span<const EmbeddedFile> files(tavelin_fixture_files, tavelin_fixture_files_count);
    const fs::path src = fs::path(TAVELIN_SOURCE_DIR) / "tests/shell/fixture_page";
    // Exactly three entries are expected, matching the three keys checked below.
    ASSERT_EQ(files.size(), 3u);
    for (const char* key : {"/index.html", "/assets/index-abc123.js", "/assets/deep/logo.bin"}) {
        const EmbeddedFile* f = find_file(files, key);
        ASSERT_NE(f, nullptr) << key;
        auto body = decompress(*f);
        ASSERT_TRUE(body) << body.error().to_string();
        // key + 1 skips the leading slash so the key joins src as a relative path.
        EXPECT_EQ(*body, read_file(src / (key + 1))) << key;
    }
    // The script compresses well; stored Brotli, not raw bytes.
    auto* js = find_file(files, "/assets/index-abc123.js");
    // A stored size under half the source size shows the script is held compressed rather than as
    // raw bytes.
    EXPECT_LT(js->size * 2, read_file(src / "assets/index-abc123.js").size());
    EXPECT_EQ(find_file(files, "/missing.html"), nullptr);
    // Keys need their leading slash, so a bare name is not found.
    EXPECT_EQ(find_file(files, "index.html"), nullptr);
    EXPECT_TRUE(check_files(files));
}

TEST(EmbeddedPage, ABrokenTableIsRefusedBeforeAnyWindowExists) {
    std::span<const EmbeddedFile> files(tavelin_fixture_files, tavelin_fixture_files_count);
    const EmbeddedFile* js = find_file(files, "/assets/index-abc123.js");
    // Half of a valid compressed stream must fail the check, and the error text must name the
    // broken entry.
    const EmbeddedFile truncated[] = {files[0], files[1], files[2], {"/assets/cut.js", js->data, js->size / 2}};
    auto cut = check_files(truncated);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().to_string().find("/assets/cut.js"), std::string::npos);

    // A table without /index.html is refused even though its one entry decompresses.
    const EmbeddedFile no_index[] = {*js};
    EXPECT_FALSE(check_files(no_index));
}

TEST(EmbeddedPage, ContentTypes) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/index-1a2b.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/index-1a2b.css"), "text/css; charset=utf-8");
    // Extensions are matched without regard to case, so .WAV gives audio/wav.
    EXPECT_EQ(content_type_for("/v/preview_before.WAV"), "audio/wav");
    // A dot in a folder name is not taken as an extension.
    EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

class AssetScope : public ::testing::Test {
protected:
    // Lays out two files in the folder, one of them nested deeper, a secret file one level above
    // the folder, a link pointing out to the secret and a link pointing at a file inside.
    void SetUp() override {
        root = tmp.path() / "cache" / "view";
        write(root / "preview_after.wav", "0123456789abcdefghij");
        write(root / "deep" / "er" / "x.wav", "deep");
        write(tmp.path() / "cache" / "secret.txt", "not for the page");
        fs::create_symlink(tmp.path() / "cache" / "secret.txt", root / "link.wav");
        fs::create_symlink(root / "preview_after.wav", root / "inside-link.wav");
    }
    Answer ask(const fs::path& p, std::optional<std::string_view> range = std::nullopt) {
        // asset_url_for turns the path into the URL the page would request, so each case also goes
        // through URL decoding.
        return Answer{answer_asset_request(root, asset_url_for(p), range)};
    }
    TempDir tmp;
    fs::path root;
};

TEST_F(AssetScope, ServesFilesAtAnyDepthUnderTheFolder) {
    auto whole = ask(root / "preview_after.wav");
    EXPECT_EQ(whole.r.status, 200);
    EXPECT_EQ(whole.r.content_type, "audio/wav");
    EXPECT_EQ(read_answer(whole.r), "0123456789abcdefghij");

    auto deep = ask(root / "deep" / "er" / "x.wav");
    EXPECT_EQ(deep.r.status, 200);
    EXPECT_EQ(read_answer(deep.r), "deep");

    // A link that stays inside the folder is the file it points to.
    auto link = ask(root / "inside-link.wav");
    EXPECT_EQ(link.r.status, 200);
}

TEST_F(AssetScope, RefusesEverythingOutsideAndOpensNothing) {
    struct Case {
        std::string name;
        std::string url;
        int status;
    };
    // Each case must be refused without opening anything, leaving fd at -1. The encoded dot-dot
    // checks that %2E%2E is decoded before the folder check. Only a path that would lie inside but
    // does not exist gets 404; the folder itself gets 403 and no listing.
    const Case cases[] = {
        {"cache dir itself", asset_url_for(tmp.path() / "cache" / "secret.txt"), 403},
        {"dot-dot", asset_url_for(root / ".." / "secret.txt"), 403},
        {"encoded dot-dot", "asset://localhost" + root.string() + "/%2E%2E/secret.txt", 403},
        {"symbolic link out", asset_url_for(root / "link.wav"), 403},
        {"the folder", asset_url_for(root), 403},
        {"system file", asset_url_for("/etc/passwd"), 403},
        {"relative path", "asset://localhost/", 403},
        {"NUL byte", "asset://localhost" + root.string() + "/preview_after.wav%00.txt", 403},
        {"other host", "asset://evil" + root.string() + "/preview_after.wav", 403},
        {"missing", asset_url_for(root / "nope.wav"), 404},
    };
    for (const auto& c : cases) {
        Answer a{answer_asset_request(root, c.url, std::nullopt)};
        EXPECT_EQ(a.r.status, c.status) << c.name;
        EXPECT_EQ(a.r.fd, -1) << c.name;
    }
    // Without the folder (no cache directory) nothing is served.
    Answer none{answer_asset_request("", asset_url_for(root / "preview_after.wav"), std::nullopt)};
    EXPECT_EQ(none.r.status, 403);
}

TEST_F(AssetScope, ByteRangesAnswer206WithContentRangeAndOnlyTheSlice) {
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    const Case cases[] = {
        {"bytes=2-5", 206, "bytes 2-5/20", "2345"},
        {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
        {"bytes=-3", 206, "bytes 17-19/20", "hij"},
        {"bytes=10-999", 206, "bytes 10-19/20", "abcdefghij"},
        {"bytes=0-0", 206, "bytes 0-0/20", "0"},
        {"bytes=20-", 416, "bytes */20", ""},
        {"bytes=0-1,4-5", 200, "", "0123456789abcdefghij"},
        {"items=0-3", 200, "", "0123456789abcdefghij"},
        {"bytes=5-2", 200, "", "0123456789abcdefghij"},
    };
    for (const auto& c : cases) {
        auto a = ask(root / "preview_after.wav", c.range);
        EXPECT_EQ(a.r.status, c.status) << c.range;
        EXPECT_EQ(a.r.content_range, c.content_range) << c.range;
        // A 416 opens nothing, so there is no body to read.
        if (c.status != 416)
            EXPECT_EQ(read_answer(a.r), c.body) << c.range;
        else
            EXPECT_EQ(a.r.fd, -1);
    }
}

// kMaxRangeSlice caps an open-ended range. Starting at 100, the slice ends at 100 + kMaxRangeSlice
// - 1, while the total in Content-Range stays the real file size.
TEST_F(AssetScope, ALargeRangeIsCutToOneSlice) {
    write(root / "big.wav", std::string(kMaxRangeSlice + 1000, 'x'));
    auto a = ask(root / "big.wav", "bytes=100-");
    EXPECT_EQ(a.r.status, 206);
    EXPECT_EQ(a.r.length, kMaxRangeSlice);
    EXPECT_EQ(a.r.content_range,
              "bytes 100-" + std::to_string(100 + kMaxRangeSlice - 1) + "/" + std::to_string(kMaxRangeSlice + 1000));
}

TEST(AssetUrls, PathsSurviveTheRoundTrip) {
    // Spaces, '#', '?', '%', '+', '&' and non-ASCII letters must all be encoded on the way out and
    // decoded back to the very same path.
    for (const fs::path p : {"/home/ann/.cache/com.hollowick.tavelin/view/preview_after.wav",
                             "/tmp/with space/und ümlaut/#1?.wav", "/tmp/100%/a+b&c.wav"}) {
        auto url = asset_url_for(p);
        EXPECT_EQ(url.find(' '), std::string::npos);
        auto back = path_from_asset_url(url);
        ASSERT_TRUE(back) << url;
        EXPECT_EQ(*back, p);
    }
    // The query and fragment are dropped from the path.
    EXPECT_EQ(*path_from_asset_url("asset://localhost/a/b.wav?x=1#t=3"), fs::path("/a/b.wav"));
    // An escape cut short is refused, as is any other scheme on the next line.
    EXPECT_FALSE(path_from_asset_url("asset://localhost/a%2"));
    EXPECT_FALSE(path_from_asset_url("file:///etc/passwd"));
}

TEST(OpenUrl, OnlyTheThreeSitePatternsAreAllowed) {
    const std::vector<std::string> patterns = {"https://hollowick.com", "https://hollowick.com/*",
                                               "https://ffmpeg.org"};
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://hollowick.com", true},
        {"https://hollowick.com/", true},
        {"https://hollowick.com/download/tavelin", true},
        {"https://ffmpeg.org", true},
        {"https://ffmpeg.org/legal.html", false},
        {"https://hollowick.com.evil.example/", false},
        {"https://hollowick.comx", false},
        {"http://hollowick.com", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_allowed(patterns, c.url), c.allowed) << c.url;
}
