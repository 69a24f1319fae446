// What a job may never do: pass NaN or infinity on, report a cut-short file as written, destroy
// the file already at the output path, hang on a FIFO, read files a playlist names, or process a
// whole recording into a container that then refuses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "ffmpeg.hpp"
#include "io_fixtures.hpp"
#include "output_check.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

class JobSafety : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        engine.emplace(std::move(*e));
    }

    Result<bool> run(const fs::path& in, const fs::path& out, Recipe r = {}, std::vector<double>* calls = nullptr) {
        Job j;
        j.recipe = r;
        j.input = in;
        j.output = out;
        j.temp_dir = tmp.path();
        const std::atomic<bool> never{false};
        return engine->run(
            j,
            [&](double f, Phase) {
                if (calls) calls->push_back(f);
            },
            never);
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const fs::path& d : {dir.path(), tmp.path()}) {
            for (const auto& e : fs::directory_iterator(d)) {
                const std::string n = e.path().filename().string();
                if (n.rfind(".tavelin-", 0) == 0) names.push_back(n);
            }
        }
        return names;
    }

    TempDir models, dir, tmp;
    std::optional<Engine> engine;
};

bool no_children_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A tone sweep with a little 50 Hz hum, so hum detection and the notch filters are at work.
std::vector<float> hummy_signal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * (200.0 + 40.0 * t) * t) +
                                  0.05 * std::sin(2.0 * M_PI * 50.0 * t) + 0.02 * std::sin(2.0 * M_PI * 100.0 * t));
    }
    return x;
}

// ---- samples that are not finite ----

TEST_F(JobSafety, NonFiniteSamplesBecomeSilenceBeforeAnyStage) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto x = hummy_signal(14 * 48000);
    auto zeroed = x;
    // Inside the hum detector's first 10 s, and after it where only the notch filters see it.
    for (auto [at, v] : {std::pair{2 * 48000, nan}, {3 * 48000, inf}, {4 * 48000 + 7, -inf}, {12 * 48000, nan}}) {
        x[static_cast<size_t>(at)] = v;
        zeroed[static_cast<size_t>(at)] = 0.0f;
    }
    write_wav_f32(dir / "bad.wav", x);
    write_wav_f32(dir / "zeroed.wav", zeroed);

    auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", dir / "bad.wav", std::nullopt);
    ASSERT_TRUE(dec.ok());
    std::vector<float> buf(Decoder::kBlock);
    size_t total = 0;
    for (;;) {
        auto n = dec->read_samples(buf);
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        total += *n;
        for (size_t i = 0; i < *n; ++i) ASSERT_TRUE(std::isfinite(buf[i]));
    }
    ASSERT_TRUE(dec->finish().ok());
    EXPECT_EQ(total, x.size());
    EXPECT_EQ(dec->replaced_samples(), 4u);

    for (bool loud : {false, true}) {
        Recipe r;
        r.dehum = true;
        if (loud) r.loudness = -20.0;
        SCOPED_TRACE(loud ? "with a loudness target" : "direct");
        auto a = run(dir / "bad.wav", dir / "bad.flac", r);
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        ASSERT_TRUE(run(dir / "zeroed.wav", dir / "zeroed.flac", r).ok());
        const auto got = decode_mono48k(dir / "bad.flac");
        ASSERT_EQ(got.size(), x.size());
        EXPECT_EQ(got, decode_mono48k(dir / "zeroed.flac"));
        EXPECT_LT(std::count(got.begin(), got.end(), -1.0f), 10);
    }

    Recipe hum;
    hum.dehum = true;
    for (const char* name : {"bad", "zeroed"}) {
        const std::string n = name;
        ASSERT_TRUE(
            engine
                ->run_preview(dir / (n + ".wav"), hum, dir / (n + "-preview.wav"), std::atomic<bool>{false}, 1.0, 12.0)
                .ok());
    }
    EXPECT_EQ(read_file(dir / "bad-preview.wav"), read_file(dir / "zeroed-preview.wav"));
}

TEST_F(JobSafety, NonFiniteSamplesDoNotRuinTheDenoiser) {
    const auto speech = speech_samples("A single broken sample must not silence the rest of this recording.");
    auto x = speech;
    x[2 * 48000] = std::numeric_limits<float>::quiet_NaN();
    auto zeroed = speech;
    zeroed[2 * 48000] = 0.0f;
    write_wav_f32(dir / "bad.wav", x);
    write_wav_f32(dir / "zeroed.wav", zeroed);
    auto denoising = Engine::create(shipped_models_dir());
    ASSERT_TRUE(denoising.ok());
    Recipe r;
    r.denoise = 100.0f;
    std::vector<std::vector<float>> outs;
    for (const char* name : {"bad", "zeroed"}) {
        Job j;
        j.recipe = r;
        j.input = dir / (std::string(name) + ".wav");
        j.output = dir / (std::string(name) + ".out.wav");
        auto res = denoising->run(j, {}, std::atomic<bool>{false});
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        outs.push_back(decode_mono48k(j.output));
    }
    ASSERT_EQ(outs[0].size(), x.size());
    EXPECT_LT(std::count(outs[0].begin(), outs[0].end(), -1.0f), 10);
    double worst = 0.0;
    for (size_t i = 0; i < outs[0].size(); ++i) worst = std::max(worst, std::fabs(double(outs[0][i]) - outs[1][i]));
    EXPECT_LT(worst, 1e-3);
}

// ---- a disk that fills up ----

// Files this process (and the children it starts) writes may not grow past `bytes`; a write
// beyond fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        now.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(JobSafety, AFullDiskFailsTheJobAndKeepsTheEarlierOutput) {
    auto speech = speech_samples("The disk fills up while this recording is written, and the job must say so.");
    while (speech.size() < 8 * 48000) speech.insert(speech.end(), speech.begin(), speech.end());
    write_wav_f32(dir / "in.wav", speech);  // about 1.5 MB, written before the limit
    for (const char* name : {"o.wav", "o.flac", "o.mp3", "o.m4a", "o.aac", "o.ogg", "o.mkv"}) {
        for (bool loud : {false, true}) {
            SCOPED_TRACE(std::string(name) + (loud ? " with a loudness target" : ""));
            std::ofstream(dir / name) << "an earlier repair";
            Recipe r;
            if (loud) r.loudness = -20.0;
            Result<bool> res = true;
            {
                // Far below the 8 s output; with a loudness target its float file hits the limit first.
                FileSizeLimit limit(60 << 10);
                res = run(dir / "in.wav", dir / name, r);
            }
            ASSERT_FALSE(res.ok()) << "a cut-short file was reported as written";
            EXPECT_EQ(read_file(dir / name), "an earlier repair");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            EXPECT_TRUE(no_children_left());
        }
    }
}

// A remux is written without -xerror, so ffmpeg ends with status 0 when only its trailer or the
// file's close fails; the job must still see the cut-short file.
TEST_F(JobSafety, AFullDiskFailsARemuxThatTheEncoderCallsFinished) {
    const fs::path video = make_video(dir / "in.mp4", 20.0);
    for (const char* name : {"o.mp4", "o.mkv"}) {
        SCOPED_TRACE(name);
        // The whole file's size, then a disk that fills up only as the trailer is written.
        const fs::path whole = dir / (std::string("whole-") + name);
        ASSERT_TRUE(run(video, whole).ok());
        std::ofstream(dir / name) << "an earlier repair";
        Result<bool> res = true;
        {
            FileSizeLimit limit(fs::file_size(whole) - 2048);
            res = run(video, dir / name);
        }
        ASSERT_FALSE(res.ok()) << "a cut-short file was reported as written";
        EXPECT_EQ(read_file(dir / name), "an earlier repair");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// What the engine writes for each kind, from a few seconds of speech, its sample count and what
// the encoder reported.
struct Written {
    fs::path file;
    OutputKind kind;
    uint64_t samples;
    EncoderReport report;
};

TEST(OutputCheck, CompleteFilesPassAndCutShortOnesFail) {
    TempDir dir;
    const auto speech = speech_samples("Checking that every sample made it into the file.");
    const fs::path ffmpeg = ffmpeg_dir() / "ffmpeg";
    std::vector<Written> files;
    for (auto [name, kind] : {std::pair{"a.wav", OutputKind::Wav},
                              {"a.flac", OutputKind::Flac},
                              {"a.mp3", OutputKind::Mp3},
                              {"a.m4a", OutputKind::Aac},
                              {"a.aac", OutputKind::Aac},
                              {"a.opus", OutputKind::Opus},
                              {"a.ogg", OutputKind::Vorbis},
                              {"a.webm", OutputKind::Opus},
                              {"a.mp4", OutputKind::Aac},
                              {"a.mkv", OutputKind::Wav}}) {
        auto enc = Encoder::open(ffmpeg, dir / name, kind, "");
        ASSERT_TRUE(enc.ok());
        ASSERT_TRUE(enc->write_samples(speech).ok());
        ASSERT_TRUE(enc->finish().ok()) << name;
        files.push_back({dir / name, kind, speech.size(), enc->report()});
    }
    for (const Written& w : files) {
        SCOPED_TRACE(w.file.filename().string());
        auto whole = check_written(w.file, w.kind, w.samples, w.report);
        EXPECT_TRUE(whole.ok()) << whole.error().to_string();
        // Two frames more than the encoder wrote is already too many.
        EXPECT_FALSE(check_written(w.file, w.kind, w.samples + 2 * 4608 + 200, w.report).ok());
        // An encoder that never gave its final report, or said a write failed, left a cut-short file.
        EncoderReport unfinished = w.report;
        unfinished.ended = false;
        EXPECT_FALSE(check_written(w.file, w.kind, w.samples, unfinished).ok());
        EncoderReport failed = w.report;
        failed.write_failure = "Error closing file " + w.file.string() + ": No space left on device";
        auto refused = check_written(w.file, w.kind, w.samples, failed);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().to_string().find("No space left on device"), std::string::npos);
        // The file cut at 60 %, as a full disk leaves it (headers may still claim the whole length):
        // a WAV or FLAC file shows it by itself, whatever the encoder said.
        const std::string ext = w.file.extension().string();
        if (ext != ".wav" && ext != ".flac") continue;
        for (const double keep : {0.6, 0.999}) {
            const fs::path cut = dir / ("cut-" + std::to_string(keep) + ext);
            fs::copy_file(w.file, cut, fs::copy_options::overwrite_existing);
            fs::resize_file(cut, static_cast<uintmax_t>(static_cast<double>(fs::file_size(w.file)) * keep));
            auto short_one = check_written(cut, w.kind, w.samples, w.report);
            ASSERT_FALSE(short_one.ok()) << keep;
            EXPECT_NE(short_one.error().to_string().find("the written output"), std::string::npos)
                << short_one.error().to_string();
        }
    }
    // A remux stops at the shorter stream, its video's end when that comes first.
    const fs::path video = make_video(dir / "v.mp4", 2.0);
    auto enc = Encoder::open(ffmpeg, dir / "r.mkv", OutputKind::Remux, video);
    ASSERT_TRUE(enc.ok());
    const std::vector<float> five_seconds(5 * 48000, 0.1f);
    ASSERT_TRUE(enc->write_samples(five_seconds).ok());
    ASSERT_TRUE(enc->finish().ok());
    auto remux = check_written(dir / "r.mkv", OutputKind::Remux, five_seconds.size(), enc->report());
    EXPECT_TRUE(remux.ok()) << remux.error().to_string();
}

TEST(OutputCheck, TheEncodersReportIsReadFromItsFinalBlock) {
    const std::string running = "out_time_us=N/A\nprogress=continue\nout_time_us=2500000\nprogress=continue\n";
    const std::string done = running + "total_size=1000\nout_time_us=8000000\nprogress=end\n";
    struct Case {
        std::string progress, errors;
        bool ended;
        std::optional<double> out_time_s;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"", "", false, std::nullopt, ""},
        {running, "", false, 2.5, ""},
        {done, "", true, 8.0, ""},
        {"out_time_us=-23000\r\nprogress=end\r\n", "", true, -0.023, ""},
        {done,
         "[mp4 @ 0x1] some warning\nError writing trailer of o.mp4: File too large\nError closing file o.mp4: File too "
         "large\n",
         true, 8.0, "Error writing trailer of o.mp4: File too large"},
        {done, "Error closing file o.mkv: No space left on device", true, 8.0,
         "Error closing file o.mkv: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress + "|" + c.errors);
        const EncoderReport r = parse_encoder_report(c.progress, c.errors);
        EXPECT_EQ(r.ended, c.ended);
        EXPECT_EQ(r.out_time_s, c.out_time_s);
        EXPECT_EQ(r.write_failure, c.failure);
    }
}

// ---- the file already at the output path, and two writers ----

TEST_F(JobSafety, AFailedJobLeavesTheExistingOutputAsItWas) {
    // A decoder that fails half-way; encoding is real.
    TempDir tools;
    fs::create_symlink(ffmpeg_dir() / "ffprobe", tools / "ffprobe");
    write_script(tools / "ffmpeg",
                 "case \"$*\" in *pipe:1*) head -c 480000 /dev/zero; echo 'broken' >&2; exit 1;; "
                 "esac\nexec '" +
                     ffmpeg_exe() + "' \"$@\"");
    auto failing = Engine::create(tools.path());
    ASSERT_TRUE(failing.ok());
    const fs::path in = make_tone(dir / "in.wav", 4.0);
    for (const char* name : {"o.wav", "o.ogg", "o.mp3"}) {
        for (bool loud : {false, true}) {
            SCOPED_TRACE(name);
            std::ofstream(dir / name) << "an earlier repair";
            Job j;
            j.input = in;
            j.output = dir / name;
            if (loud) j.recipe.loudness = -20.0;
            auto res = failing->run(j, {}, std::atomic<bool>{false});
            ASSERT_FALSE(res.ok());
            EXPECT_EQ(res.error().to_string(), "decoder exited with exit status: 1: broken");
            EXPECT_EQ(read_file(dir / name), "an earlier repair");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(JobSafety, TwoWritersToOnePathEachLeaveOneWholeFile) {
    const fs::path a = make_tone(dir / "a.wav", 2.0, 48000, 1, 300.0);
    const fs::path b = make_tone(dir / "b.wav", 3.5, 48000, 1, 700.0);
    const auto want_a = decode_mono48k(a), want_b = decode_mono48k(b);
    auto second = Engine::create(models.path());
    ASSERT_TRUE(second.ok());
    for (int round = 0; round < 3; ++round) {
        Result<bool> ra = true, rb = true;
        std::thread other([&] {
            Job j;
            j.input = b;
            j.output = dir / "same.flac";
            rb = second->run(j, {}, std::atomic<bool>{false});
        });
        ra = run(a, dir / "same.flac");
        other.join();
        ASSERT_TRUE(ra.ok()) << ra.error().to_string();
        ASSERT_TRUE(rb.ok()) << rb.error().to_string();
        const auto got = decode_mono48k(dir / "same.flac");
        EXPECT_TRUE(got == want_a || got == want_b) << "a splice of " << got.size() << " samples";
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(JobSafety, ALinkAtTheOutputIsWrittenThroughAndPermissionsAreKept) {
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "o.wav") << "an earlier repair";
    chmod((dir / "real" / "o.wav").c_str(), 0640);
    fs::create_symlink(dir / "real" / "o.wav", dir / "link.wav");
    ASSERT_TRUE(run(in, dir / "link.wav").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(decode_mono48k(dir / "real" / "o.wav").size(), 48000u);
    struct stat st;
    ASSERT_EQ(stat((dir / "real" / "o.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---- what may be opened ----

TEST_F(JobSafety, NonRegularFilesAreRefusedBeforeAnyChildStarts) {
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.wav");
    struct Case {
        fs::path in, out;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir / "fifo.wav", dir / "o.wav", "the input is not a regular file"},
        {dir / "folder.wav", dir / "o.wav", "the input is not a regular file"},
        {in, dir / "fifo.wav", "the output path exists and is not a regular file"},
        {in, dir / "folder.wav", "the output path exists and is not a regular file"},
        {in, dir.path(), "the output path exists and is not a regular file"},
        {in, "/dev/null", "the output path exists and is not a regular file"},
        {in, dir / "sub" / "..", "the output path names a folder"},
        {dir / (std::string("in.wav") + '\0' + ".mp3"), dir / "o.wav", "the input path contains a NUL character"},
        {in, dir / (std::string("o.wav") + '\0' + ".mp3"), "the output path contains a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.string() + " -> " + c.out.string());
        Recipe r;
        r.loudness = -16.0;
        auto res = run(c.in, c.out, r);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().to_string(), c.error);
        EXPECT_TRUE(no_children_left());
    }
    auto probe = engine->ffmpeg().probe(dir / "fifo.wav");
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().to_string(), "the input is not a regular file");
    auto preview = engine->run_preview(dir / "fifo.wav", Recipe{}, dir / "p.wav", std::atomic<bool>{false}, 0.0, 5.0);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error().to_string(), "the input is not a regular file");
    EXPECT_TRUE(no_children_left());
    EXPECT_FALSE(fs::exists(dir / "o.wav"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(JobSafety, PlaylistsAreRefusedWhateverTheirName) {
    make_tone(dir / "other.wav", 1.0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "concat.wav") << "ffconcat version 1.0\nfile other.wav\nfile other.wav\nfile other.wav\n";
    std::ofstream(dir / "hls.mp3") << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo\n#EXT-X-ENDLIST\n";
    for (const char* name : {"concat.wav", "hls.mp3"}) {
        SCOPED_TRACE(name);
        auto probe = engine->ffmpeg().probe(dir / name);
        ASSERT_FALSE(probe.ok());
        EXPECT_EQ(probe.error().to_string().rfind("ffprobe failed: this file type is refused (", 0), 0u)
            << probe.error().to_string();
        auto res = run(dir / name, dir / "o.wav");
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().to_string(), probe.error().to_string());
        // The decoder alone refuses it too.
        auto dec = Decoder::open(ffmpeg_dir() / "ffmpeg", dir / name, std::nullopt);
        ASSERT_TRUE(dec.ok());
        std::vector<float> buf(Decoder::kBlock);
        auto n = dec->read_samples(buf);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, 0u);
        auto fin = dec->finish();
        ASSERT_FALSE(fin.ok());
        EXPECT_EQ(fin.error().to_string(),
                  "decoder exited with exit status: 1: " +
                      probe.error().to_string().substr(std::string("ffprobe failed: ").size()));
    }
    EXPECT_FALSE(fs::exists(dir / "o.wav"));
}

// ---- containers ----

TEST_F(JobSafety, OggWebmAndMp4OutputsOfAudioGetAnEncodingTheyHold) {
    const fs::path in = make_tone(dir / "in.wav", 2.0, 44100, 2);
    struct Case {
        const char* name;
        const char* codec;
    };
    for (const Case& c : {Case{"o.ogg", "vorbis"},
                          {"o.oga", "vorbis"},
                          {"o.opus", "opus"},
                          {"o.webm", "opus"},
                          {"o.mp4", "aac"},
                          {"o.OGV", "vorbis"},
                          {"o.mov", "pcm_s16le"}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / c.name) << "an earlier repair";
        auto res = run(in, dir / c.name);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        auto p = engine->ffmpeg().probe(dir / c.name);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->audio_codec, c.codec);
        EXPECT_NEAR(p->duration_s, 2.0, 0.05);
    }
}

TEST_F(JobSafety, WebmAndOgvVideosKeepTheirPictureWithAnAudioCodecTheyTake) {
    ffmpeg_ok({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i",
               "sine=frequency=300:duration=2", "-c:v", "libvpx", "-b:v", "200k", "-c:a", "libopus", "-shortest",
               (dir / "in.webm").string()});
    ffmpeg_ok({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i",
               "sine=frequency=300:duration=2", "-c:v", "libtheora", "-c:a", "libvorbis", "-shortest",
               (dir / "in.ogv").string()});
    for (auto [name, video, audio] : {std::tuple{"in.webm", "vp8", "opus"}, {"in.ogv", "theora", "vorbis"}}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / (std::string("out.") + fs::path(name).extension().string().substr(1));
        auto res = run(dir / name, out);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        auto p = engine->ffmpeg().probe(out);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->video_codec, std::optional<std::string>(video));
        EXPECT_EQ(p->audio_codec, audio);
    }
}

TEST_F(JobSafety, AnOutputItsContainerCannotHoldIsRefusedBeforeAnyProcessing) {
    const fs::path video = make_video(dir / "in.mp4", 2.0);  // MPEG-4 video, which WebM cannot carry
    const fs::path audio = make_tone(dir / "in.wav", 2.0);
    struct Case {
        fs::path in;
        const char* out;
        const char* start;
    };
    for (const Case& c : {Case{video, "o.webm", "this recording cannot be written as a .webm file: "},
                          {video, "o.ogg", "this recording cannot be written as a .ogg file: "},
                          {audio, "o.xyz", "this recording cannot be written as a .xyz file: "},
                          {audio, "o", "this recording cannot be written as a file without an extension: "}}) {
        SCOPED_TRACE(c.out);
        std::ofstream(dir / c.out) << "an earlier repair";
        Recipe r;
        r.denoise = 100.0f;  // its network is missing: the refusal must come before the load
        r.loudness = -16.0;
        std::vector<double> calls;
        auto res = run(c.in, dir / c.out, r, &calls);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().to_string().rfind(c.start, 0), 0u) << res.error().to_string();
        EXPECT_EQ(res.error().to_string().find(".tavelin-part-"), std::string::npos) << res.error().to_string();
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(read_file(dir / c.out), "an earlier repair");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_TRUE(no_children_left());
    }
}

}  // namespace
}  // namespace tavelin
