// The ffmpeg/ffprobe process layer: location, probing, decoder and encoder children.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "ffmpeg.hpp"
#include "ffmpeg_locate.hpp"
#include "io_fixtures.hpp"
#include "media_access.hpp"
#include "output_kind.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

// Takes both tools from the checkout's tools folder, without going through Ffmpeg::locate.
Ffmpeg real_tools() { return Ffmpeg{ffmpeg_dir() / "ffmpeg", ffmpeg_dir() / "ffprobe"}; }

// Reads kBlock-sized chunks until a read fails or returns zero. A failed read is reported and ends
// the loop, keeping what was read so far.
std::vector<float> decode_all(Decoder& dec) {
    std::vector<float> all, buf(Decoder::kBlock);
    for (;;) {
        auto n = dec.read_samples(buf);
        EXPECT_TRUE(n.ok()) << n.error().to_string();
        if (!n || *n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    return all;
}

// ---- command lines ----

// What every input of ffmpeg and ffprobe is opened with: the file protocol and a list of demuxers.
std::vector<std::string> only_the_file() { return local_file_input_args(); }

// Flattens argument groups in order, so each expected command line is written in the same sections
// it is built from.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The window's start goes before -i as -ss and its length after it as -t, both printed with three
// decimals.
TEST(FfmpegArgs, DecoderWithWindowPutsStartBeforeAndDurationAfterInput) {
    const auto want = joined(
        {{"-v", "error", "-nostdin", "-ss", "12.500"},
         only_the_file(),
         {"-i", "in.wav", "-t", "20.000", "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"}});
    EXPECT_EQ(decoder_args("in.wav", TimeWindow{12.5, 20.0}), want);
    const auto plain =
        joined({{"-v", "error", "-nostdin"},
                only_the_file(),
                {"-i", "./-in.wav", "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"}});
    // Without a window neither option appears. A name starting with '-' is passed as ./-in.wav, so
    // it cannot be read as an option.
    EXPECT_EQ(decoder_args("-in.wav", std::nullopt), plain);
}

TEST(FfmpegArgs, InputsAreOpenedAsOneLocalFileByASafeDemuxer) {
    const auto args = only_the_file();
    // Exactly two options with their values: the protocol whitelist and the format whitelist.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-protocol_whitelist");
    EXPECT_EQ(args[1], "file");
    EXPECT_EQ(args[2], "-format_whitelist");
    std::vector<std::string> allowed;
    // Splits the comma-separated list. The <= bound also takes the item after the last comma, or
    // the whole string when there is no comma.
    for (size_t at = 0; at <= args[3].size();) {
        const size_t comma = std::min(args[3].find(',', at), args[3].size());
        allowed.push_back(args[3].substr(at, comma - at));
        at = comma + 1;
    }
    const auto has = [&](const std::string& n) {
        return std::find(allowed.begin(), allowed.end(), n) != allowed.end();
    };
    // Common audio and video containers must be on the list.
    for (const char* common : {"wav", "mp3", "flac", "ogg", "mov", "matroska", "webm", "aac", "avi", "asf", "aiff",
                               "caf", "w64", "mpegts", "amr", "wv", "ape"})
        EXPECT_TRUE(has(common)) << common;
    // Demuxers that read other files, network streams, filter graphs or devices must not be on the
    // list.
    for (const char* opens_others : {"concat", "hls", "dash", "imf", "image2", "sdp", "rtsp", "rtp", "sap", "vobsub",
                                     "lavfi", "alsa", "pulse", "video4linux2", "x11grab", "fbdev"})
        EXPECT_FALSE(has(opens_others)) << opens_others;
}

TEST(FfmpegArgs, PathsAreNeverOptionsOrProtocols) {
    // A leading '-', or a colon before any slash in a relative name, gets a ./ prefix. Names with
    // a slash before the colon, and absolute paths, pass unchanged.
    EXPECT_EQ(path_arg("-y"), "./-y");
    EXPECT_EQ(path_arg("dir/-x.wav"), "dir/-x.wav");
    EXPECT_EQ(path_arg("/abs/-x.wav"), "/abs/-x.wav");
    EXPECT_EQ(path_arg("http://host/x.wav"), "./http://host/x.wav");
    EXPECT_EQ(path_arg("pipe:0"), "./pipe:0");
    EXPECT_EQ(path_arg("/tmp/a:b.wav"), "/tmp/a:b.wav");
}

TEST(Decoder, ARelativeNameThatLooksLikeAProtocolIsReadAsAFile) {
    TempDir dir;
    // A half-second file literally named concat:x.wav, which is 24000 samples at 48 kHz.
    make_tone(dir / "concat:x.wav", 0.5);
    const fs::path old = fs::current_path();
    // Changes directory so ffmpeg and ffprobe receive the bare relative name. The old directory is
    // restored right after probing.
    fs::current_path(dir.path());
    auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", "concat:x.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    const auto got = decode_all(*dec);
    EXPECT_TRUE(dec->finish().ok());
    auto p = real_tools().probe("concat:x.wav");
    fs::current_path(old);
    EXPECT_EQ(got.size(), 24000u);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->sample_rate, 48000u);
}

TEST(FfmpegArgs, EncoderArgumentsPerKind) {
    // Raw mono float at 48 kHz arrives on the pipe, and -xerror makes ffmpeg stop at the first
    // error.
    const std::vector<std::string> head = {"-v",    "error", "-xerror", "-f", "f32le", "-ar",
                                           "48000", "-ac",   "1",       "-i", "pipe:0"};
    // For a remux, the source file is a second input. Its video (1:v) is copied, and the piped
    // audio (0:a) is the only audio.
    const auto source = joined({only_the_file(), {"-i", "./-src.mp4", "-map", "1:v", "-map", "0:a", "-c:v", "copy"}});
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "192k"};
    const std::vector<std::string> opus = {"-c:a", "libopus", "-b:a", "96k"};
    const std::vector<std::string> vorbis = {"-c:a", "libvorbis", "-q:a", "6"};
    // One family of containers gets +faststart; the other keeps any subtitles, with the ? in 1:s?
    // making them optional. Both end with -shortest.
    const std::vector<std::string> faststart = {"-movflags", "+faststart", "-shortest"};
    const std::vector<std::string> subtitles = {"-map", "1:s?", "-c:s", "copy", "-shortest"};
    struct Case {
        const char* out;
        OutputKind kind;
        std::vector<std::string> middle;
        const char* out_arg;
    };
    // Extensions match without regard to case (v.MOV, v.WebM). A name with no extension takes the
    // faststart family, while a trailing dot alone ("v.") takes the subtitle family.
    const std::vector<Case> cases = {
        {"a.wav", OutputKind::Wav, {"-c:a", "pcm_s16le"}, "a.wav"},
        {"a.flac", OutputKind::Flac, {"-c:a", "flac"}, "a.flac"},
        {"a.mp3", OutputKind::Mp3, {"-c:a", "libmp3lame", "-q:a", "2"}, "a.mp3"},
        {"-a.m4a", OutputKind::Aac, aac, "./-a.m4a"},
        {"/x/-a.aac", OutputKind::Aac, aac, "/x/-a.aac"},
        {"a.opus", OutputKind::Opus, opus, "a.opus"},
        {"a.ogg", OutputKind::Vorbis, vorbis, "a.ogg"},
        {"v.MOV", OutputKind::Remux, joined({source, aac, faststart}), "v.MOV"},
        {"v", OutputKind::Remux, joined({source, aac, faststart}), "v"},
        {"v.mkv", OutputKind::Remux, joined({source, aac, subtitles}), "v.mkv"},
        {"v.", OutputKind::Remux, joined({source, aac, subtitles}), "v."},
        {"v.WebM", OutputKind::Remux, joined({source, opus, subtitles}), "v.WebM"},
        {"v.ogv", OutputKind::Remux, joined({source, vorbis, subtitles}), "v.ogv"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want = head;
        if (c.kind == OutputKind::Remux) want.erase(want.begin() + 2);  // no -xerror over a copied video
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        // The command ends with -y to overwrite, then the output path under the same ./ rule as
        // the inputs.
        want.insert(want.end(), {"-y", c.out_arg});
        EXPECT_EQ(encoder_args(c.out, c.kind, "-src.mp4"), want) << c.out;
    }
}

// Audio extensions fix the kind whether or not the input has video. Otherwise a video input means
// Remux, and without video the container's own audio codec, or WAV, is chosen.
TEST(OutputKindRule, ExtensionAndVideoChooseTheEncoding) {
    struct Case {
        const char* out;
        bool video;
        OutputKind want;
    };
    // Names split like std::filesystem extensions. A leading dot as in ".wav" gives no extension,
    // "..wav" does have one, and only the last extension counts in "x.tar.wav".
    const std::vector<Case> cases = {
        {"x.wav", true, OutputKind::Wav},
        {"x.WAV", true, OutputKind::Wav},
        {"x.Flac", false, OutputKind::Flac},
        {"x.mp3", true, OutputKind::Mp3},
        {"x.m4a", false, OutputKind::Aac},
        {"x.AAC", true, OutputKind::Aac},
        {"x.mkv", false, OutputKind::Wav},
        {"x.mkv", true, OutputKind::Remux},
        {"x", false, OutputKind::Wav},
        {"x", true, OutputKind::Remux},
        {".wav", false, OutputKind::Wav},
        {".wav", true, OutputKind::Remux},
        {"d/..", true, OutputKind::Remux},
        {"x.tar.wav", true, OutputKind::Wav},
        {"x.", true, OutputKind::Remux},
        {"x.\xff", true, OutputKind::Remux},
        {"..wav", true, OutputKind::Wav},
        // Containers that do not take 16-bit PCM get what they take.
        {"x.opus", true, OutputKind::Opus},
        {"x.oga", true, OutputKind::Vorbis},
        {"x.webm", false, OutputKind::Opus},
        {"x.ogg", false, OutputKind::Vorbis},
        {"x.OGV", false, OutputKind::Vorbis},
        {"x.mp4", false, OutputKind::Aac},
        {"x.m4b", false, OutputKind::Aac},
        {"x.3gp", false, OutputKind::Aac},
        {"x.webm", true, OutputKind::Remux},
        {"x.ogg", true, OutputKind::Remux},
        {"x.mp4", true, OutputKind::Remux},
        {"x.mov", false, OutputKind::Wav},
    };
    for (const auto& c : cases) EXPECT_EQ(output_kind(c.out, c.video), c.want) << c.out << " video=" << c.video;
    // kind_fixed_by_name is true for the listed audio extensions and false for containers, empty
    // extensions and unknown ones.
    for (const char* fixed : {"a.wav", "a.FLAC", "a.mp3", "a.m4a", "a.aac", "a.opus", "a.oga"}) {
        EXPECT_TRUE(kind_fixed_by_name(fixed)) << fixed;
    }
    for (const char* open : {"a.ogg", "a.webm", "a.mp4", "a.mkv", "a", "a.", "a.xyz"}) {
        EXPECT_FALSE(kind_fixed_by_name(open)) << open;
    }
    // Gives the audio codec used inside a remuxed container, and whether that container takes
    // +faststart. An unreadable extension byte counts toward faststart.
    EXPECT_EQ(remux_audio("x.webm"), OutputKind::Opus);
    EXPECT_EQ(remux_audio("x.ogv"), OutputKind::Vorbis);
    EXPECT_EQ(remux_audio("x.mkv"), OutputKind::Aac);
    EXPECT_TRUE(remux_faststart("x.\xff"));
    EXPECT_TRUE(remux_faststart("x.M4V"));
    EXPECT_FALSE(remux_faststart("x.webm"));
}

// ---- locate ----

struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    // Saves the variable's value, or its absence, so the destructor can restore it or remove it
    // after the test changes it.
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = getenv(name.c_str())) old = v;
    }
    ~EnvGuard() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The models directory is tried before TAVELIN_FFMPEG_DIR. A folder qualifies only when it holds
// both ffmpeg and ffprobe.
TEST(Locate, TakesFirstCandidateHoldingBothTools) {
    TempDir models, env_dir;
    EnvGuard guard("TAVELIN_FFMPEG_DIR");
    write_script(models / "ffmpeg", "exit 0");  // no ffprobe beside it: skipped
    write_script(env_dir / "ffmpeg", "exit 0");
    write_script(env_dir / "ffprobe", "exit 0");
    setenv("TAVELIN_FFMPEG_DIR", env_dir.path().c_str(), 1);
    auto ff = Ffmpeg::locate(models.path());
    ASSERT_TRUE(ff.ok());
    EXPECT_EQ(ff->ffmpeg, env_dir.path() / "ffmpeg");
    EXPECT_EQ(ff->ffprobe, env_dir.path() / "ffprobe");

    write_script(models / "ffprobe", "exit 0");
    ff = Ffmpeg::locate(models.path());
    ASSERT_TRUE(ff.ok());
    EXPECT_EQ(ff->ffmpeg, models.path() / "ffmpeg");
}

// An environment folder that does not exist is skipped rather than reported. The search then
// reaches the tools folder above the test program.
TEST(Locate, FallsBackToToolsFolderAboveTheProgram) {
    TempDir models;
    EnvGuard guard("TAVELIN_FFMPEG_DIR");
    setenv("TAVELIN_FFMPEG_DIR", (models.path() / "does-not-exist").c_str(), 1);
    auto ff = Ffmpeg::locate(models.path());
    ASSERT_TRUE(ff.ok()) << ff.error().to_string();
    // The test program lives under the checkout, whose tools/ffmpeg holds the system build.
    EXPECT_EQ(fs::canonical(ff->ffmpeg), fs::canonical(ffmpeg_dir() / "ffmpeg"));
    EXPECT_TRUE(fs::exists(ff->ffprobe));
}

// Each subfolder with a bin/ffmpeg becomes a candidate. Folders ending in -shared come before the
// others, and each group is in name order. A folder with no bin is left out, and a missing root
// gives an empty list.
TEST(Locate, SharedBuildsComeFirstThenPathOrder) {
    TempDir root;
    for (const char* b : {"a-static", "z-shared", "m-shared", "no-bin"}) fs::create_directories(root / b);
    for (const char* b : {"a-static", "z-shared", "m-shared"}) {
        fs::create_directories(root / b / "bin");
        write_script(root / b / "bin" / "ffmpeg", "exit 0");
    }
    const auto got = locate_build_folders(root.path());
    const std::vector<fs::path> want = {root / "m-shared" / "bin", root / "z-shared" / "bin",
                                        root / "a-static" / "bin"};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(locate_build_folders(root / "missing").empty());
}

// ---- probe ----

TEST(Probe, ReadsARealAudioFile) {
    TempDir dir;
    // The probe reports the file's own rate and channel count, not the decoder's 48 kHz mono.
    const fs::path wav = make_tone(dir / "stereo.wav", 1.5, 44100, 2);
    auto p = real_tools().probe(wav);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_NEAR(p->duration_s, 1.5, 0.01);
    EXPECT_EQ(p->sample_rate, 44100u);
    EXPECT_EQ(p->channels, 2u);
    EXPECT_EQ(p->audio_codec, "pcm_s16le");
    EXPECT_FALSE(p->video_codec.has_value());
    EXPECT_EQ(p->format_name, "wav");
}

// A picture attached to an mp3 does not count as video, while an mpeg4 stream does.
TEST(Probe, CoverArtIsNotVideoButARealVideoIs) {
    TempDir dir;
    auto mp3 = real_tools().probe(make_cover_art_mp3(dir, dir / "cover.mp3"));
    ASSERT_TRUE(mp3.ok()) << mp3.error().to_string();
    EXPECT_EQ(mp3->audio_codec, "mp3");
    EXPECT_FALSE(mp3->video_codec.has_value());
    ASSERT_NE(stream_list(dir / "cover.mp3").find("mjpeg"), std::string::npos);  // the picture is there

    auto mp4 = real_tools().probe(make_video(dir / "v.mp4", 1.0));
    ASSERT_TRUE(mp4.ok()) << mp4.error().to_string();
    EXPECT_EQ(mp4->video_codec, std::optional<std::string>("mpeg4"));
    EXPECT_EQ(mp4->audio_codec, "aac");
}

TEST(Probe, ErrorsFromRealFiles) {
    TempDir dir;
    const fs::path silent_video = dir / "only-video.mp4";
    // A lavfi test-pattern source produces a one-second video with no audio track.
    ffmpeg_ok({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4", silent_video.string()});
    auto no_audio = real_tools().probe(silent_video);
    ASSERT_FALSE(no_audio.ok());
    EXPECT_EQ(no_audio.error().to_string(), "no audio stream in file");

    const fs::path junk = dir / "junk.wav";
    std::ofstream(junk) << "this is not audio at all";
    auto bad = real_tools().probe(junk);
    ASSERT_FALSE(bad.ok());
    const std::string msg = bad.error().to_string();
    // rfind(prefix, 0) == 0 checks the prefix. The message names the file and has no trailing
    // newline.
    EXPECT_EQ(msg.rfind("ffprobe failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("junk.wav"), std::string::npos) << msg;
    EXPECT_NE(msg.back(), '\n');

    auto missing = Ffmpeg{dir / "ffmpeg", dir / "no-ffprobe"}.probe(junk);
    ASSERT_FALSE(missing.ok());
    // A failed spawn reports the system error text for the missing program.
    EXPECT_EQ(missing.error().to_string(), "running ffprobe: No such file or directory");
}

// A stand-in ffprobe that prints `json` (found through the models-directory candidate).
Ffmpeg fake_probe(const TempDir& dir, const std::string& json) {
    std::ofstream(dir / "report.json") << json;
    // The script prints the saved report whatever its arguments. The models directory is the first
    // candidate, so locate picks this pair.
    write_script(dir / "ffprobe", "cat '" + (dir / "report.json").string() + "'");
    write_script(dir / "ffmpeg", "exit 1");
    auto ff = Ffmpeg::locate(dir.path());
    EXPECT_TRUE(ff.ok());
    return *ff;
}

TEST(Probe, FieldEdgeCasesFromTheReport) {
    const std::string audio =
        R"({"index":0,"codec_type":"audio","codec_name":"opus","sample_rate":"48000","channels":2})";
    struct Case {
        std::string name, json;
        double duration;
        uint32_t rate, channels;
        std::string audio_codec;
        std::optional<std::string> video;
        std::string format;
    };
    // Fields the report cannot supply come back as 0, "?" or nullopt. Duration is read only from a
    // string, and sample rate only from a string that may carry a leading '+'. Channels are taken
    // from a JSON integer, truncated to 32 bits; negative or fractional values give 0. A rate
    // beyond 32 bits also gives 0.
    const std::vector<Case> cases = {
        {"video without codec name counts as video",
         R"({"streams":[{"codec_type":"video"},)" + audio +
             R"(],"format":{"duration":"3.500000","format_name":"ogg"}})",
         3.5, 48000, 2, "opus", "?", "ogg"},
        {"cover picture skipped, later real video taken",
         R"({"streams":[{"codec_type":"video","codec_name":"png"},)" + audio +
             R"(,{"codec_type":"video","codec_name":"h264"}],"format":{}})",
         0.0, 48000, 2, "opus", "h264", "?"},
        {"duration not a number", R"({"streams":[)" + audio + R"(],"format":{"duration":"N/A"}})", 0.0, 48000, 2,
         "opus", std::nullopt, "?"},
        {"no format at all", R"({"streams":[)" + audio + R"(]})", 0.0, 48000, 2, "opus", std::nullopt, "?"},
        {"duration as a JSON number", R"({"streams":[)" + audio + R"(],"format":{"duration":3.5}})", 0.0, 48000, 2,
         "opus", std::nullopt, "?"},
        {"sample rate as number, channels negative",
         R"({"streams":[{"codec_type":"audio","sample_rate":44100,"channels":-1}]})", 0.0, 0, 0, "?", std::nullopt,
         "?"},
        {"sample rate with plus, channels as float",
         R"({"streams":[{"codec_type":"audio","sample_rate":"+44100","channels":2.0}]})", 0.0, 44100, 0, "?",
         std::nullopt, "?"},
        {"sample rate beyond 32 bits, channels truncated to 32 bits",
         R"({"streams":[{"codec_type":"audio","sample_rate":"4294967296","channels":4294967298}]})", 0.0, 0, 2, "?",
         std::nullopt, "?"},
        {"sample rate with sign only or minus", R"({"streams":[{"codec_type":"audio","sample_rate":"+"}]})", 0.0, 0, 0,
         "?", std::nullopt, "?"},
        {"trailing whitespace is fine", R"({"streams":[)" + audio + "]}\n \t\r\n", 0.0, 48000, 2, "opus", std::nullopt,
         "?"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Each case gets a fresh directory, so its fake tools and report cannot reach the next
        // case.
        auto p = fake_probe(dir, c.json).probe("in.ogg");
        ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().to_string();
        EXPECT_DOUBLE_EQ(p->duration_s, c.duration) << c.name;
        EXPECT_EQ(p->sample_rate, c.rate) << c.name;
        EXPECT_EQ(p->channels, c.channels) << c.name;
        EXPECT_EQ(p->audio_codec, c.audio_codec) << c.name;
        EXPECT_EQ(p->video_codec, c.video) << c.name;
        EXPECT_EQ(p->format_name, c.format) << c.name;
    }
}

// A report that is not one JSON document fails with the reader's message and its place, in the one
// message the worker shows.
TEST(Probe, BadReportsAreErrors) {
    // Text after the document, a document cut short, and extra bytes before the opening brace are
    // parse errors reported with line and column. A streams object instead of a list, or a list
    // with no audio, is reported as no audio stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"streams":[{"codec_type":"audio"}]} x)", "parse error at line 1, column 38: "},
        {R"({"streams":[{"codec_type":"audio"})", "parse error at line 1, column 35: "},
        {"\xEF\xBB\xBF{\"streams\":[{\"codec_type\":\"audio\"}]}", "parse error at line 1, column 1: "},
        {R"({"streams":{"codec_type":"audio"}})", "no audio stream in file"},
        {R"({"streams":[{"codec_type":"video","codec_name":"h264"}]})", "no audio stream in file"},
    };
    for (const auto& [json, want] : cases) {
        TempDir dir;
        auto p = fake_probe(dir, json).probe("in.ogg");
        ASSERT_FALSE(p.ok()) << json;
        EXPECT_TRUE(p.error().to_string().starts_with(want)) << p.error().to_string();
        // The whole error is one message, with no outer context wrapped around it.
        EXPECT_EQ(p.error().outermost(), p.error().to_string());
    }
    TempDir dir;
    // ffprobe's stderr is reduced to its non-blank text, with surrounding whitespace trimmed,
    // before it is appended.
    write_script(dir / "ffprobe", "printf '  \\n  in.ogg: broken\\n\\t \\n' >&2; exit 3");
    auto failed = Ffmpeg{dir / "ffmpeg", dir / "ffprobe"}.probe("in.ogg");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "ffprobe failed: in.ogg: broken");
}

// ---- decoder ----

TEST(Decoder, StereoAt44kArrivesMonoAt48k) {
    TempDir dir;
    const fs::path in = make_tone(dir / "in.wav", 2.0, 44100, 2);
    auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", in, std::nullopt);
    ASSERT_TRUE(dec.ok());
    std::vector<float> buf(Decoder::kBlock);
    auto first = dec->read_samples(buf);
    ASSERT_TRUE(first.ok());
    // Reads wait until the buffer is full instead of returning short counts.
    EXPECT_EQ(*first, Decoder::kBlock);  // reads fill whole blocks
    std::vector<float> all(buf.begin(), buf.end());
    const std::vector<float> rest = decode_all(*dec);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_TRUE(dec->finish().ok());
    // The result matches the fixture's own mono 48 kHz decode, and 2 s comes to about 96000
    // samples.
    EXPECT_EQ(all, decode_mono48k(in));
    EXPECT_NEAR(static_cast<double>(all.size()), 96000.0, 2.0);
}

TEST(Decoder, WindowSelectsTheExcerpt) {
    TempDir dir;
    const fs::path in = make_tone(dir / "in.wav", 3.0);
    // The window starts at 1.0 s and lasts 0.5 s, which is 24000 samples.
    auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", in, TimeWindow{1.0, 0.5});
    ASSERT_TRUE(dec.ok());
    const auto got = decode_all(*dec);
    EXPECT_TRUE(dec->finish().ok());
    EXPECT_EQ(got.size(), 24000u);
}

// The fake's samples arrive first and the following read returns 0. The exit status and stderr
// surface only at finish.
TEST(Decoder, CorruptInputFailsAtFinishWithTheExitStatusAndTail) {
    TempDir dir;
    // Two samples, then an error line and exit status 1, as ffmpeg does on a damaged file.
    write_script(dir / "ffmpeg",
                 "printf '\\000\\000\\200\\077\\000\\000\\000\\300'; echo 'in.wav: Invalid data' >&2; exit 1");
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    std::vector<float> buf(Decoder::kBlock);
    auto n = dec->read_samples(buf);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[1], -2.0f);
    n = dec->read_samples(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    auto fin = dec->finish();
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().to_string(), "decoder exited with exit status: 1: in.wav: Invalid data");
}

TEST(Decoder, RealFfmpegOnGarbageFails) {
    TempDir dir;
    std::ofstream(dir / "junk.mp3") << std::string(5000, 'x');
    auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", dir / "junk.mp3", std::nullopt);
    ASSERT_TRUE(dec.ok());
    EXPECT_TRUE(decode_all(*dec).empty());
    auto fin = dec->finish();
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().to_string().rfind("decoder exited with exit status: 1: ", 0), 0u) << fin.error().to_string();
    EXPECT_NE(fin.error().to_string().find("junk.mp3"), std::string::npos) << fin.error().to_string();
}

// Six bytes is not a whole number of four-byte floats, so the read fails with the stderr text
// attached.
TEST(Decoder, StreamEndingMidSampleIsAnError) {
    TempDir dir;
    write_script(dir / "ffmpeg", "printf '\\000\\000\\200\\077\\000\\000'; echo 'cut short' >&2");
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    std::vector<float> buf(Decoder::kBlock);
    auto n = dec->read_samples(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().to_string(), "decoder ended mid-sample: cut short");
}

TEST(Decoder, OnlyTheLastTwentyErrorLinesAreKept) {
    TempDir dir;
    write_script(dir / "ffmpeg",
                 "i=1; while [ $i -le 25 ]; do printf 'line %d\\r\\n' $i >&2; i=$((i+1)); done; exit 2");
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    decode_all(*dec);
    auto fin = dec->finish();
    ASSERT_FALSE(fin.ok());
    std::string want = "decoder exited with exit status: 2: line 6";
    for (int i = 7; i <= 25; ++i) want += "\nline " + std::to_string(i);
    EXPECT_EQ(fin.error().to_string(), want);
}

TEST(Decoder, KilledChildReportsTheSignal) {
    TempDir dir;
    // The shell kills itself with signal 9. finish names the signal by number and name, followed
    // by an empty stderr tail.
    write_script(dir / "ffmpeg", "kill -9 $$");
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    decode_all(*dec);
    auto fin = dec->finish();
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().to_string(), "decoder exited with signal: 9 (SIGKILL): ");
}

TEST(Decoder, MissingExecutableIsASpawnError) {
    TempDir dir;
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().to_string(), "spawning ffmpeg decoder: No such file or directory");
    // The encoder's spawn failure carries its own prefix.
    auto enc = Encoder::open(dir / "ffmpeg", dir / "out.wav", OutputKind::Wav, "in.wav");
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().to_string(), "spawning ffmpeg encoder: No such file or directory");
}

TEST(Decoder, KillEndsALongDecodeAtOnce) {
    TempDir dir;
    // exec replaces the shell with sleep, so the child is the sleeping process itself, and kill
    // must end it well within the 30 s.
    write_script(dir / "ffmpeg", "exec sleep 30");
    auto dec = Decoder::open(dir / "ffmpeg", "in.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    const auto t0 = std::chrono::steady_clock::now();
    dec->kill();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// ---- encoder ----

TEST(Encoder, WritesEachAudioKindThatDecodesBack) {
    TempDir dir;
    std::vector<float> tone(48000);
    // One second of a 440 Hz tone at half amplitude.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
    struct Case {
        const char* name;
        OutputKind kind;
        const char* codec;
    };
    for (const Case& c : std::vector<Case>{{"o.wav", OutputKind::Wav, "pcm_s16le"},
                                           {"o.flac", OutputKind::Flac, "flac"},
                                           {"o.mp3", OutputKind::Mp3, "mp3"},
                                           {"o.m4a", OutputKind::Aac, "aac"}}) {
        // An empty source path: these audio kinds take no second input.
        auto enc = Encoder::open(ffmpeg_dir() / "ffmpeg", dir / c.name, c.kind, "");
        ASSERT_TRUE(enc.ok());
        ASSERT_TRUE(enc->write_samples(tone).ok());
        ASSERT_TRUE(enc->finish().ok()) << c.name;
        auto p = real_tools().probe(dir / c.name);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->audio_codec, c.codec);
        EXPECT_EQ(p->sample_rate, 48000u);
        EXPECT_EQ(p->channels, 1u);
    }
    const auto back = decode_mono48k(dir / "o.flac");
    ASSERT_EQ(back.size(), tone.size());
    // Checks every 997th sample against the original within 1e-4.
    for (size_t i = 0; i < tone.size(); i += 997) EXPECT_NEAR(back[i], tone[i], 1e-4);
}

TEST(Encoder, UnwritableOutputFailsAtFinish) {
    TempDir dir;
    // ffmpeg starts but cannot create a file in a missing folder. The failure surfaces at finish
    // as exit status 1, with the path in the stderr tail.
    auto enc = Encoder::open(ffmpeg_dir() / "ffmpeg", dir / "no-such-dir" / "o.wav", OutputKind::Wav, "");
    ASSERT_TRUE(enc.ok());
    std::vector<float> few(100, 0.1f);
    (void)enc->write_samples(few);  // may land in the pipe before ffmpeg gives up
    auto fin = enc->finish();
    ASSERT_FALSE(fin.ok());
    const std::string msg = fin.error().to_string();
    EXPECT_EQ(msg.rfind("encoder exited with exit status: 1: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("o.wav"), std::string::npos) << msg;
}

TEST(Encoder, DeadChildIsAPipeErrorNotASignal) {
    TempDir dir;
    write_script(dir / "ffmpeg", "echo 'encoder gave up' >&2; exit 1");
    auto enc = Encoder::open(dir / "ffmpeg", dir / "o.wav", OutputKind::Wav, "");
    ASSERT_TRUE(enc.ok());
    // 4 << 20 is 4194304 floats, which is 16 MiB.
    std::vector<float> lots(4 << 20, 0.25f);  // far more than any pipe holds
    auto w = enc->write_samples(lots);
    // The write fails with EPIPE instead of the test process being killed by SIGPIPE, and the
    // message carries the child's stderr.
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), "encoder pipe: encoder gave up: " + std::string(strerror(EPIPE)));
    auto fin = enc->finish();
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().to_string(), "encoder exited with exit status: 1: encoder gave up");
}

TEST(Encoder, WritesAfterKillAreRefused) {
    TempDir dir;
    auto enc = Encoder::open(ffmpeg_dir() / "ffmpeg", dir / "o.wav", OutputKind::Wav, "");
    ASSERT_TRUE(enc.ok());
    // After kill the encoder counts as finished, so any later write is refused at once.
    enc->kill();
    std::vector<float> one(1, 0.0f);
    auto w = enc->write_samples(one);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), "encoder already finished");
}

}  // namespace
}  // namespace tavelin
