// Reading the DeepFilterNet3 bundle and its configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "df_config.hpp"
#include "ini.hpp"
#include "tavelin/df_params.hpp"

namespace tavelin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A minimal config with every key the reader needs. Tests build variants with replace(), so lines
// such as "df_order = 5\n" must stay exactly as written or those replacements fail.
const char* kGoodConfig = R"([df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
norm_tau = 1
min_nb_erb_freqs = 2
df_order = 5
df_lookahead = 2

[deepfilternet]
conv_lookahead = 2
conv_ch = 64

[train]
model = deepfilternet3
)";

// Parent directories are created so that nested archive paths such as "model/deep/enc.onnx" can be
// written.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Packs files (archive path -> content) into dir/bundle.tar.gz with the system tar, so the
// reader is checked against an archive it did not write itself.
fs::path make_bundle(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     bool gzip = true) {
    // "-C root" makes the archive member names exactly the given relative paths.
    const fs::path root = dir / "content";
    // With gzip false the archive is a plain tar under the same .tar.gz name, so the reader must
    // detect the format from the content.
    std::vector<std::string> argv = {"tar", gzip ? "-czf" : "-cf", (dir / "bundle.tar.gz").string(), "-C",
                                     root.string()};
    fs::create_directories(root);
    for (const auto& [path, content] : files) {
        write_file(root / path, content);
        argv.push_back(path);
    }
    test::run_ok(argv);
    return dir / "bundle.tar.gz";
}

// The bytes are copied into a string so the content can be compared with text.
std::string read_bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A parse failure fails the test, but an empty document is still returned so the caller can go on.
IniDocument ini(const std::string& text) {
    auto doc = parse_ini(text);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().to_string());
    return doc.ok() ? std::move(doc).value() : IniDocument{};
}

// Follows the reader's two steps: finding the sections fails when [df] or [deepfilternet] is
// missing, and only then are the values read.
Result<DfConfig> read_config(const std::string& text) {
    const IniDocument doc = ini(text);
    auto sections = DfSections::find(doc);
    if (!sections.ok()) return std::move(sections).error();
    return sections->read_config();
}

// Only the first occurrence is replaced; a pattern that is not found fails the test instead of
// leaving the text unchanged without notice.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Entry sizes pin the shipped networks. Derived values are checked too: bins = 960 / 2 + 1 = 481,
// lookahead = 2 from the lookahead keys, and norm_alpha = 0.99 from norm_tau = 1, since this
// config gives no norm_alpha.
TEST(RealBundle, HoldsTheThreeNetworksAndTheExpectedConfiguration) {
    auto params = DfParams::from_file(test::shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz");
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    EXPECT_EQ(params->enc.size(), 1954042u);
    EXPECT_EQ(params->erb_dec.size(), 3292397u);
    EXPECT_EQ(params->df_dec.size(), 3340803u);

    auto sections = DfSections::find(*params->config);
    ASSERT_TRUE(sections.ok()) << sections.error().to_string();
    auto c = sections->read_config();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->sr, 48000u);
    EXPECT_EQ(c->hop_size, 480u);
    EXPECT_EQ(c->fft_size, 960u);
    EXPECT_EQ(c->min_nb_erb_freqs, 2u);
    EXPECT_EQ(c->nb_erb, 32u);
    EXPECT_EQ(c->nb_df, 96u);
    EXPECT_EQ(c->df_order, 5u);
    EXPECT_EQ(c->conv_lookahead, 2u);
    EXPECT_EQ(c->df_lookahead, 2u);
    EXPECT_FLOAT_EQ(c->norm_alpha, 0.99f);
    EXPECT_EQ(c->bins, 481u);
    EXPECT_EQ(c->lookahead, 2u);
    // conv_ch is read from the network section, not from [df].
    EXPECT_EQ(sections->net_unsigned("conv_ch").value(), 64u);
    EXPECT_TRUE(check_model_type(*params->config).ok());
}

// An entry is matched only when its whole final path component is the expected name, at any depth.
// "xenc.onnx" and "df_dec.onnx.bak" are not taken, and other files are skipped.
TEST(Bundle, MatchesEntriesByWholeTrailingPathComponents) {
    TempDir dir;
    const auto path = make_bundle(dir, {{"xenc.onnx", "wrong-x"},
                                        {"model/deep/enc.onnx", "ENC"},
                                        {"model/erb_dec.onnx", "ERB"},
                                        {"df_dec.onnx", "DF"},
                                        {"model/df_dec.onnx.bak", "wrong-bak"},
                                        {"model/config.ini", kGoodConfig},
                                        {"readme.txt", "skipped"}});
    auto params = DfParams::from_file(path);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    EXPECT_EQ(read_bytes(params->enc), "ENC");
    EXPECT_EQ(read_bytes(params->erb_dec), "ERB");
    EXPECT_EQ(read_bytes(params->df_dec), "DF");
    ASSERT_NE(params->config->section("df"), nullptr);
    EXPECT_EQ(*params->config->section("df")->get("nb_df"), "96");
}

// Neither the ERB decoder nor a name that merely ends in "enc.onnx" fills enc, which stays empty
// without an error.
TEST(Bundle, ErbDecoderIsNotTakenForTheEncoder) {
    TempDir dir;
    const auto path = make_bundle(dir, {{"erb_dec.onnx", "ERB"}, {"xenc.onnx", "X"}});
    auto params = DfParams::from_file(path);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    EXPECT_TRUE(params->enc.empty());
    EXPECT_EQ(read_bytes(params->erb_dec), "ERB");
}

// from_file succeeds even when entries are missing; the failure appears only in DfSections::find,
// whose message names the missing [deepfilternet] section.
TEST(Bundle, MissingEntriesLeaveEmptyMembersAndFailOnlyWhenTheConfigIsRead) {
    TempDir dir;
    const auto path = make_bundle(dir, {{"enc.onnx", "ENC"}});
    auto params = DfParams::from_file(path);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    EXPECT_TRUE(params->config->empty());
    EXPECT_TRUE(params->erb_dec.empty());
    EXPECT_TRUE(params->df_dec.empty());
    auto sections = DfSections::find(*params->config);
    ASSERT_FALSE(sections.ok());
    EXPECT_NE(sections.error().outermost().find("deepfilternet"), std::string::npos);
}

// A missing file gives a two-link chain: the fixed open message outside, the system error text
// inside.
TEST(Bundle, ReportsEachFailureWithItsOwnText) {
    TempDir dir;
    {
        auto r = DfParams::from_file(dir / "missing.tar.gz");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().outermost(), "Could not open model tar file.");
        ASSERT_EQ(r.error().chain().size(), 2u);
        EXPECT_EQ(r.error().chain()[1], "No such file or directory");
    }
    struct Case {
        std::string name, bytes;
    };
    // Random bytes, an empty file, and a gzip stream that holds no tar all fail with the entry
    // message plus at least one cause.
    for (const Case& c :
         {Case{"garbage", std::string(4096, 'x')}, Case{"empty", ""},
          Case{"gzip of no tar", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"}}) {
        write_file(dir / c.name, c.bytes);
        auto r = DfParams::from_file(dir / c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().outermost(), "Could not open model tar entry.") << c.name;
        EXPECT_GE(r.error().chain().size(), 2u) << c.name;
    }
}

// An uncompressed tar is refused even though its entries are valid.
TEST(Bundle, RejectsAnUncompressedTar) {
    TempDir dir;
    const auto path = make_bundle(dir, {{"enc.onnx", "ENC"}}, /*gzip=*/false);
    auto r = DfParams::from_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "Could not open model tar entry.");
}

// Random content barely compresses, so halving the archive cuts into enc.onnx's data. The read
// error then comes back alone, without the entry-open wrapper.
TEST(Bundle, ATruncatedEntryIsTheReadErrorItself) {
    TempDir dir;
    std::mt19937 rng(1);
    std::string noise(300000, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    const auto path = make_bundle(dir, {{"enc.onnx", noise}});
    fs::resize_file(path, fs::file_size(path) / 2);
    auto r = DfParams::from_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().to_string();
    EXPECT_NE(r.error().outermost(), "Could not open model tar entry.");
    EXPECT_FALSE(r.error().outermost().empty());
}

// The four configs have a line with no separator, an unclosed header, a value that is not UTF-8,
// and an empty key. Each gives a two-link error under the config-load message.
TEST(Bundle, ABadConfigFailsTheRead) {
    for (const std::string& bad : {std::string("[df]\nsr 48000\n"), std::string("[df\nsr = 1\n"),
                                   std::string("[df]\nsr = \xff\xfe\n"), std::string("[df]\n= 3\n")}) {
        TempDir dir;
        const auto path = make_bundle(dir, {{"DeepFilterNet3_onnx/config.ini", bad}});
        auto r = DfParams::from_file(path);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().outermost(), "Could not load config from tar file.") << bad;
        EXPECT_EQ(r.error().chain().size(), 2u) << bad;
    }
}

// Keys before any header go into section "". Lines starting with ';' or '#' are comments, and '='
// and ':' both separate key from value. Values are trimmed, including a trailing "\r", and an
// empty value stays "". A repeated [a] header adds to the earlier section, and a later key wins (x
// = 5). Missing sections and keys give nullptr.
TEST(Ini, ReadsSectionsKeysCommentsAndEmptyValues) {
    const IniDocument doc =
        ini("top = 1\n; comment\n# another\n\n[a]\nx = 1\ny: two words \nempty =\r\n[b]\nx=3\n[a]\nz = 4\nx = 5\n");
    ASSERT_NE(doc.section(""), nullptr);
    EXPECT_EQ(*doc.section("")->get("top"), "1");
    const IniSection* a = doc.section("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a->get("x"), "5");
    EXPECT_EQ(*a->get("y"), "two words");
    EXPECT_EQ(*a->get("empty"), "");
    EXPECT_EQ(*a->get("z"), "4");
    EXPECT_EQ(*doc.section("b")->get("x"), "3");
    EXPECT_EQ(doc.section("c"), nullptr);
    EXPECT_EQ(a->get("w"), nullptr);
}

// df_order and df_lookahead are taken from [df] when present there, otherwise from
// [deepfilternet]; the [df] value wins when both exist, even 0. The base text turns df_order into
// the {DF} placeholder and adds {NET} after conv_ch, and each case also removes df_lookahead from
// [df].
TEST(Config, FallsBackToTheNetworkSectionForOrderAndLookahead) {
    struct Case {
        std::string df_part, net_part;
        std::size_t order, df_lookahead;
    };
    const std::string base =
        replace(replace(kGoodConfig, "df_order = 5\n", "{DF}"), "conv_ch = 64\n", "conv_ch = 64\n{NET}");
    for (const Case& c : {Case{"", "df_order = 3\ndf_lookahead = 1\n", 3, 1},
                          Case{"df_order = 5\ndf_lookahead = 0\n", "df_order = 3\ndf_lookahead = 1\n", 5, 0},
                          Case{"df_order = 4\n", "df_lookahead = 3\n", 4, 3}}) {
        std::string text = replace(replace(base, "df_lookahead = 2\n", ""), "{DF}", c.df_part);
        text = replace(text, "{NET}", c.net_part);
        auto cfg = read_config(text);
        ASSERT_TRUE(cfg.ok()) << cfg.error().to_string() << "\n" << text;
        EXPECT_EQ(cfg->df_order, c.order);
        EXPECT_EQ(cfg->df_lookahead, c.df_lookahead);
        // Expected lookahead is max(df_lookahead, 2): df_lookahead 3 gives 3, while 1 and 0 give
        // 2.
        EXPECT_EQ(cfg->lookahead, std::max<std::size_t>(c.df_lookahead, 2));
    }
    // With df_order in neither section, the error names the key.
    auto missing = read_config(replace(kGoodConfig, "df_order = 5\n", ""));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().outermost().find("df_order"), std::string::npos);
}

// norm_alpha takes precedence, and norm_tau is then not parsed, so "oops" is accepted. The float
// parser takes exponent notation but refuses a decimal comma. With neither key present, the error
// names the "norm_" key.
TEST(Config, NormAlphaWinsAndNormTauIsThenNotRead) {
    auto cfg = read_config(replace(kGoodConfig, "norm_tau = 1\n", "norm_alpha = 0.5\nnorm_tau = oops\n"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().to_string();
    EXPECT_FLOAT_EQ(cfg->norm_alpha, 0.5f);
    cfg = read_config(replace(kGoodConfig, "norm_tau = 1\n", "norm_alpha = 9.5e-1\n"));
    ASSERT_TRUE(cfg.ok());
    EXPECT_FLOAT_EQ(cfg->norm_alpha, 0.95f);
    cfg = read_config(replace(kGoodConfig, "norm_tau = 1\n", "norm_tau = 0.5\n"));
    ASSERT_TRUE(cfg.ok());
    EXPECT_FLOAT_EQ(cfg->norm_alpha, 0.98f);
    for (const std::string& bad :
         {std::string(""), std::string("norm_tau = one\n"), std::string("norm_alpha = 1,5\n")}) {
        cfg = read_config(replace(kGoodConfig, "norm_tau = 1\n", bad));
        ASSERT_FALSE(cfg.ok()) << bad;
        EXPECT_NE(cfg.error().outermost().find("norm_"), std::string::npos) << cfg.error().outermost();
    }
}

// Parsed as decimal: a leading '+' and leading zeros are allowed. A sign, a fraction, a space, a
// "0x" prefix and a lone "+" all give "invalid digit"; an empty value gives "empty". 2^64 is "too
// large", while 2^64 - 1, the largest 64-bit unsigned value, fits. Every error names the key.
TEST(Config, UnsignedValuesAreDecimalWithAnOptionalPlus) {
    struct Case {
        std::string value;
        bool ok;
        std::size_t expect;
        std::string why;
    };
    for (const Case& c : {Case{"+32", true, 32, ""}, Case{"0032", true, 32, ""}, Case{"-1", false, 0, "invalid digit"},
                          Case{"3.0", false, 0, "invalid digit"}, Case{"", false, 0, "empty"},
                          Case{"+", false, 0, "invalid digit"}, Case{"1 2", false, 0, "invalid digit"},
                          Case{"0x20", false, 0, "invalid digit"}, Case{"18446744073709551616", false, 0, "too large"},
                          Case{"18446744073709551615", true, 18446744073709551615ull, ""}}) {
        auto cfg = read_config(replace(kGoodConfig, "nb_erb = 32", "nb_erb = " + c.value));
        ASSERT_EQ(cfg.ok(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(cfg->nb_erb, c.expect);
        } else {
            EXPECT_NE(cfg.error().outermost().find("nb_erb"), std::string::npos) << cfg.error().outermost();
            EXPECT_NE(cfg.error().outermost().find(c.why), std::string::npos) << cfg.error().outermost();
        }
    }
}

// With both sr and fft_size removed, the error names "sr", the key read first.
TEST(Config, TheFirstFailingKeyDecidesAndAZeroHopIsRejected) {
    std::string text = replace(replace(kGoodConfig, "sr = 48000\n", ""), "fft_size = 960\n", "");
    auto cfg = read_config(text);
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().outermost().find("\"sr\""), std::string::npos) << cfg.error().outermost();

    cfg = read_config(replace(kGoodConfig, "hop_size = 480", "hop_size = 0"));
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().outermost().find("hop_size"), std::string::npos) << cfg.error().outermost();

    // When a required header is renamed, the error names the required section in brackets.
    cfg = read_config(replace(kGoodConfig, "[deepfilternet]", "[deepfilter]"));
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().outermost().find("[deepfilternet]"), std::string::npos);
    cfg = read_config(replace(kGoodConfig, "[df]", "[dfx]"));
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().outermost().find("[df]"), std::string::npos);
}

// Only the exact lowercase "deepfilternet3" passes. "deepfilternet2" gets a message of its own,
// and any other value, including another case or empty, gets "Unsupported model type " followed by
// the value.
TEST(ModelType, OnlyDeepFilterNet3IsAccepted) {
    struct Case {
        std::string model;
        std::string error;
    };
    for (const Case& c :
         {Case{"deepfilternet3", ""},
          Case{"deepfilternet2", "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
          Case{"DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
          Case{"deepfilternet", "Unsupported model type deepfilternet"}, Case{"", "Unsupported model type "}}) {
        const auto r = check_model_type(ini(replace(kGoodConfig, "model = deepfilternet3", "model = " + c.model)));
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.model;
        } else {
            ASSERT_FALSE(r.ok()) << c.model;
            EXPECT_EQ(r.error().outermost(), c.error);
        }
    }
    // A config with no model key is refused as well.
    EXPECT_FALSE(check_model_type(ini("[df]\nsr = 1\n")).ok());
}

}  // namespace
}  // namespace tavelin
