// Engine::run end to end with real ffmpeg children and real audio.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>

#include "child_process.hpp"
#include "io_fixtures.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

// One recorded progress callback invocation, kept in call order for the checks on the progress
// sequence.
struct Call {
    double fraction;
    Phase phase;
};

// The fixture has three folders: models stays empty, so the model-backed stages are unavailable;
// dir holds inputs and outputs; tmp is the job's temp_dir. temp_file() predicts the loudness
// buffer's path inside tmp.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::create(models.path());
        ASSERT_TRUE(e.ok()) << e.error().to_string();
        engine.emplace(std::move(*e));
    }

    // Forwards to Engine::run and appends each progress call to calls when one is given. It uses
    // the caller's cancel flag, or a static false flag that outlives every run.
    Result<bool> run(const Job& job, std::vector<Call>* calls = nullptr, const std::atomic<bool>* flag = nullptr) {
        static const std::atomic<bool> never{false};
        return engine->run(
            job,
            [&](double f, Phase p) {
                if (calls) calls->push_back({f, p});
            },
            flag ? *flag : never);
    }

    // Builds a job with the given recipe and paths. temp_dir is always tmp here, so the loudness
    // buffer's location is known to the tests.
    Job job(const fs::path& in, const fs::path& out, Recipe r = {}) const {
        Job j;
        j.recipe = r;
        j.input = in;
        j.output = out;
        j.temp_dir = tmp.path();
        return j;
    }

    // The path the loudness pass uses for its buffer: .tavelin-<pid>.f32.tmp in the temp folder,
    // with this process's pid because the engine runs in-process. Tests check it is gone after
    // every run, cancelled or failed.
    fs::path temp_file() const { return tmp / (".tavelin-" + std::to_string(getpid()) + ".f32.tmp"); }

    TempDir models, dir, tmp;
    std::optional<Engine> engine;
};

// Speech-like test signal of an awkward length: a tone sweep with noise, so nothing is periodic.
std::vector<float> test_signal(size_t n, float level = 0.3f) {
    // The fixed seed makes every call with the same n return the same samples.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The phase (200 + 50t)·t gives an instantaneous frequency of 200 + 100t Hz. The sweep
        // runs from 200 Hz to 700 Hz at t = 5 s, over Gaussian noise with σ = 0.02.
        x[i] = level * static_cast<float>(std::sin(2.0 * M_PI * (200.0 + 50.0 * t) * t)) + noise(rng);
    }
    return x;
}

// Names of the temporary outputs in `d`.
std::vector<std::string> part_files(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
        const std::string n = e.path().filename().string();
        // rfind at position 0 equal to 0 is a starts-with test for the part-file prefix.
        if (n.rfind(".tavelin-part-", 0) == 0) names.push_back(n);
    }
    return names;
}

// True when this process has no child left, running or unreaped.
bool no_children_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST_F(PipelineTest, EngineIgnoresSigpipeAndItsChildrenDoNot) {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    // The engine was created in SetUp, and the process must now ignore SIGPIPE. The child below
    // must not inherit that.
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // The child reports its own ignored-signal mask; SIGPIPE (13) is bit 12.
    auto out = run_collect("/bin/grep", {"SigIgn", "/proc/self/status"});
    ASSERT_TRUE(out.ok());
    // The value after "SigIgn:" is hexadecimal. stoull skips the leading whitespace before parsing
    // it in base 16.
    const unsigned long long mask = std::stoull(out->out.substr(out->out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0ull) << out->out;
}

// ---- output kinds ----

TEST_F(PipelineTest, AudioOutputsDecodeBackToTheirCodec) {
    // A 44.1 kHz stereo input, so every output must show resampling to 48 kHz and downmixing to
    // mono.
    const fs::path in = make_tone(dir / "in.wav", 1.0, 44100, 2);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"o.wav", "pcm_s16le"}, {"o.flac", "flac"},     {"o.mp3", "mp3"}, {"o.m4a", "aac"},
        {"o.aac", "aac"},       {"o.mkv", "pcm_s16le"},  // no video in the input: 16-bit PCM in whatever container the
                                                         // name asks for
    };
    // The output codec follows the extension alone. Each file is probed after the run and must be
    // 48 kHz mono audio with no video stream.
    for (const auto& [name, codec] : cases) {
        auto r = run(job(in, dir / name));
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().to_string();
        EXPECT_TRUE(*r);
        auto p = engine->ffmpeg().probe(dir / name);
        ASSERT_TRUE(p.ok()) << name;
        EXPECT_EQ(p->audio_codec, codec) << name;
        EXPECT_EQ(p->sample_rate, 48000u) << name;
        EXPECT_EQ(p->channels, 1u) << name;
        EXPECT_FALSE(p->video_codec) << name;
    }
}

// Counts the packets of the first video stream with ffprobe -count_packets. The single printed
// number is parsed with stoi.
int video_packets(const fs::path& file) {
    const std::string out =
        run_ok({ffprobe_exe(), "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                "stream=nb_read_packets", "-of", "default=nw=1:nk=1", file.string()})
            .out;
    return std::stoi(out);
}

TEST_F(PipelineTest, VideoIsRemuxedWithThePictureCopied) {
    const fs::path in = make_video(dir / "in.mp4", 3.0);
    // Equal packet counts in the outputs show the picture was copied, not re-encoded.
    const int packets = video_packets(in);
    // The upper-case .MOV shows that the video container is chosen regardless of the extension's
    // case.
    for (const char* name : {"o.mp4", "o.mkv", "o.MOV"}) {
        auto r = run(job(in, dir / name));
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().to_string();
        auto p = engine->ffmpeg().probe(dir / name);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->video_codec, std::optional<std::string>("mpeg4")) << name;
        EXPECT_EQ(p->audio_codec, "aac") << name;
        EXPECT_EQ(video_packets(dir / name), packets) << name;
        // The remuxed duration must stay within 0.1 s of the input's.
        EXPECT_NEAR(p->duration_s, duration_of(in), 0.1) << name;
    }
    // An audio extension takes the voice only, even from a video.
    ASSERT_TRUE(run(job(in, dir / "o.WAV")).ok());
    const std::string streams = stream_list(dir / "o.WAV");
    EXPECT_NE(streams.find("pcm_s16le"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("video"), std::string::npos) << streams;
}

TEST_F(PipelineTest, CoverArtMp3CountsAsAudio) {
    // The MP3's embedded picture is not treated as video, so an .mkv output gets PCM audio only.
    const fs::path in = make_cover_art_mp3(dir, dir / "in.mp3");
    ASSERT_TRUE(run(job(in, dir / "o.mkv")).ok());
    const std::string streams = stream_list(dir / "o.mkv");
    EXPECT_NE(streams.find("pcm_s16le"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("video"), std::string::npos) << streams;
}

// ---- exact length ----

TEST_F(PipelineTest, OutputHasExactlyTheDecodedInputLength) {
    // 6 s goes through as one pre-buffer block; 11.3 s crosses the 10 s hum pre-buffer.
    for (size_t n : {size_t{288001}, size_t{542417}}) {
        // 288001 samples is 6 s plus one sample. 542417 samples is about 11.3 s. Each length runs
        // through all four combinations of loudness and dehum.
        const fs::path in = dir / ("in-" + std::to_string(n) + ".wav");
        write_wav_f32(in, test_signal(n));
        const size_t decoded = decode_mono48k(in).size();
        // The decoded input length is pinned first, so the output is compared against an exact
        // count.
        ASSERT_EQ(decoded, n);
        for (bool loud : {false, true}) {
            for (bool dehum : {false, true}) {
                Recipe r;
                r.dehum = dehum;
                if (loud) r.loudness = -23.0;
                const fs::path out = dir / "o.flac";
                auto res = run(job(in, out, r));
                ASSERT_TRUE(res.ok()) << res.error().to_string();
                EXPECT_EQ(decode_mono48k(out).size(), decoded)
                    << "n=" << n << " loudness=" << loud << " dehum=" << dehum;
                // The buffer must be gone after every combination, including those without a
                // loudness target.
                EXPECT_FALSE(fs::exists(temp_file()));
            }
        }
    }
}

TEST_F(PipelineTest, AllOffKeepsTheSamples) {
    const fs::path in = dir / "in.wav";
    const auto x = test_signal(100000);
    write_wav_f32(in, x);
    ASSERT_TRUE(run(job(in, dir / "o.flac")).ok());
    const auto y = decode_mono48k(dir / "o.flac");
    ASSERT_EQ(y.size(), x.size());
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
    // Every stage is off, so the only allowed difference is output quantisation, bounded at 1e-4.
    EXPECT_LT(worst, 1e-4);
}

// A file with no samples must yield an empty but valid output, with dehum on and with and without
// a loudness target.
TEST_F(PipelineTest, InputWithoutSamplesGivesAnEmptyOutput) {
    const fs::path in = dir / "empty.wav";
    write_wav_f32(in, {});
    for (bool loud : {false, true}) {
        Recipe r;
        r.dehum = true;
        if (loud) r.loudness = -16.0;
        auto res = run(job(in, dir / "o.wav", r));
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        EXPECT_TRUE(*res);
        EXPECT_TRUE(decode_mono48k(dir / "o.wav").empty());
        EXPECT_FALSE(fs::exists(temp_file()));
    }
}

TEST_F(PipelineTest, SilenceWithALoudnessTargetIsNotAmplified) {
    const fs::path in = dir / "silence.wav";
    write_wav_f32(in, std::vector<float>(100000, 0.0f));
    Recipe r;
    r.loudness = -16.0;
    ASSERT_TRUE(run(job(in, dir / "o.wav", r)).ok());
    const auto y = decode_mono48k(dir / "o.wav");
    ASSERT_EQ(y.size(), 100000u);
    // Exact zeros: minus infinity loudness must get unit gain, not an unbounded one.
    for (float v : y) ASSERT_EQ(v, 0.0f);
}

TEST_F(PipelineTest, LoudnessTargetIsMetAndPeaksStayUnderTheCeiling) {
    const fs::path in = dir / "speech.wav";
    make_speech(in, "The quick brown fox jumps over the lazy dog. Repairing recordings on the user's own machine.");
    Recipe r;
    r.loudness = -23.0;
    ASSERT_TRUE(run(job(in, dir / "o.wav", r)).ok());
    // With peak=sample, ebur128 checks the sample peak. The last "I:" in stderr belongs to the
    // summary at the end.
    const CommandResult m = run_ok({ffmpeg_exe(), "-nostdin", "-hide_banner", "-i", (dir / "o.wav").string(), "-af",
                                    "ebur128=peak=sample", "-f", "null", "-"});
    const size_t at = m.err.rfind("I:");
    ASSERT_NE(at, std::string::npos) << m.err;
    EXPECT_NEAR(std::stod(m.err.substr(at + 2)), -23.0, 0.3) << m.err;
    float peak = 0;
    for (float v : decode_mono48k(dir / "o.wav")) peak = std::max(peak, std::fabs(v));
    // 0.8913 is the -1 dBFS ceiling rounded up slightly.
    EXPECT_LE(peak, 0.8913f);
}

// Power of `x[from, to)` at `hz` (Goertzel).
double tone_power(const std::vector<float>& x, size_t from, size_t to, double hz) {
    // Goertzel at 48 kHz: w is the tone's angle per sample and c = 2cos(w). After the loop, s1² +
    // s2² - c·s1·s2 is the squared DFT magnitude at hz. It is unnormalised, so only ratios between
    // equal-length windows mean anything.
    const double w = 2.0 * M_PI * hz / 48000.0, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST_F(PipelineTest, HumIsDetectedOnThePrebufferAndFilteredThroughout) {
    // Hum at 50, 100 and 150 Hz with amplitudes 0.05, 0.025 and about 0.0167, over a 0.2-level
    // sweep.
    auto x = test_signal(12 * 48000, 0.2f);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        for (int k = 1; k <= 3; ++k) x[i] += static_cast<float>(0.05 / k * std::sin(2.0 * M_PI * 50.0 * k * t));
    }
    const fs::path in = dir / "hum.wav";
    write_wav_f32(in, x);
    Recipe r;
    r.dehum = true;
    ASSERT_TRUE(run(job(in, dir / "o.flac", r)).ok());
    const auto y = decode_mono48k(dir / "o.flac");
    ASSERT_EQ(y.size(), x.size());
    // Inside the pre-buffer and in the blocks after it.
    for (size_t from : {size_t{2 * 48000}, size_t{10 * 48000 + 24000}}) {
        for (int k = 1; k <= 3; ++k) {
            const double before = tone_power(x, from, from + 48000, 50.0 * k);
            const double after = tone_power(y, from, from + 48000, 50.0 * k);
            // The power ratio after over before, in dB, must be below -30 for each harmonic in
            // each window.
            EXPECT_LT(10 * std::log10(after / before), -30.0) << "harmonic " << k << " from " << from;
        }
    }
}

// ---- progress ----

TEST_F(PipelineTest, ProgressShapeWithoutAndWithALoudnessTarget) {
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(5 * 48000));
    for (bool loud : {false, true}) {
        Recipe r;
        if (loud) r.loudness = -20.0;
        std::vector<Call> calls;
        ASSERT_TRUE(run(job(in, dir / "o.wav", r), &calls).ok());
        // At least three calls are needed for the check on the call sequence below.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.back().fraction, 1.0);
        EXPECT_EQ(calls.back().phase, Phase::Encode);
        // With a loudness target, the first pass reports Process up to 0.92 and encoding fills
        // 0.92 to 1. Without one, Process runs to 1.0 and a single Encode call at 1.0 follows.
        const double first_pass_end = loud ? 0.92 : 1.0;
        double last = 0.0, last_process = 0.0;
        size_t encode_calls = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            // Fractions never go down, and no Process call may follow an Encode call.
            EXPECT_GE(calls[i].fraction, last) << i;
            last = calls[i].fraction;
            if (calls[i].phase == Phase::Process) {
                EXPECT_EQ(encode_calls, 0u) << "Process after Encode at " << i;
                EXPECT_LE(calls[i].fraction, first_pass_end);
                last_process = calls[i].fraction;
            } else {
                ++encode_calls;
                EXPECT_GE(calls[i].fraction, 0.92);
            }
        }
        EXPECT_NEAR(last_process, first_pass_end, 1e-9) << "loudness=" << loud;
        EXPECT_EQ(encode_calls, loud ? 10u + 1u : 1u);  // 0.5 s chunks of the 5 s buffer, then the final call
    }
}

// The ffprobe script passes packet queries on to the real ffprobe and answers everything else with
// one audio stream and no duration. Without a duration, no first-pass fraction can be computed, so
// only the final call arrives.
TEST_F(PipelineTest, NoDurationMeansNoFirstPassProgress) {
    // ffprobe stand-in reporting an audio stream and no duration; the real ffmpeg does the work.
    TempDir tools;
    // The real ffmpeg, linked in, does the decoding and encoding.
    fs::create_symlink(ffmpeg_dir() / "ffmpeg", tools / "ffmpeg");
    write_script(tools / "ffprobe", "case \"$*\" in *packet=*) exec '" + ffprobe_exe() +
                                        "' \"$@\";; esac\n"
                                        R"(echo '{"streams":[{"codec_type":"audio","codec_name":"pcm_f32le"}]}')");
    auto e = Engine::create(tools.path());
    ASSERT_TRUE(e.ok());
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(60000));
    std::vector<Call> calls;
    std::atomic<bool> never{false};
    auto r = e->run(
        job(in, dir / "o.wav"),
        [&](double f, Phase p) {
            calls.push_back({f, p});
        },
        never);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Exactly one progress call: the final Encode at 1.0.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fraction, 1.0);
    EXPECT_EQ(calls[0].phase, Phase::Encode);
}

// A caller that has probed the input hands the probe over: the job starts no ffprobe at all (the
// written file is checked without one either) and only its decoder and encoder from ffmpeg.
TEST_F(PipelineTest, AJobGivenItsProbeStartsOnlyTheDecoderAndTheEncoder) {
    // Both scripts append their tool's name to the log on each start. The ffprobe script always
    // fails, so any probe the engine started would show up.
    TempDir tools;
    const fs::path log = tools / "started";
    write_script(tools / "ffmpeg",
                 "echo ffmpeg >> '" + log.string() + "'\nexec '" + (ffmpeg_dir() / "ffmpeg").string() + "' \"$@\"");
    write_script(tools / "ffprobe", "echo ffprobe >> '" + log.string() + "'\nexit 1");
    auto e = Engine::create(tools.path());
    ASSERT_TRUE(e.ok());
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(3 * 48000));
    std::atomic<bool> never{false};
    for (bool loud : {false, true}) {
        SCOPED_TRACE(loud ? "with a loudness target" : "direct");
        fs::remove(log);
        Recipe r;
        if (loud) r.loudness = -20.0;
        Job j = job(in, dir / "o.flac", r);
        // A complete probe of the 3 s mono f32 WAV with no video stream.
        j.probe = Probe{3.0, 48000, 1, "pcm_f32le", std::nullopt, "wav"};
        std::vector<Call> calls;
        auto done = e->run(
            j,
            [&](double f, Phase p) {
                calls.push_back({f, p});
            },
            never);
        ASSERT_TRUE(done.ok()) << done.error().to_string();
        // Exactly two ffmpeg starts and no ffprobe, in both modes. The loudness run's second pass
        // starts no further ffmpeg, and the log is cleared before each mode.
        EXPECT_EQ(read_file(log), "ffmpeg\nffmpeg\n");
        EXPECT_EQ(decode_mono48k(dir / "o.flac").size(), 3u * 48000u);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().fraction, 1.0);
    }
    // Without a probe the job probes for itself, here with the failing stand-in.
    auto refused = e->run(job(in, dir / "o2.flac"), {}, never);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("ffprobe failed"), std::string::npos) << refused.error().to_string();
}

// Without a probe the job decodes while ffprobe runs. An input ffprobe refuses fails the job with
// ffprobe's error and writes nothing, whether the refusal comes while the decoder still delivers
// (here: endlessly) or only after the whole input is through.
TEST_F(PipelineTest, AnInputFfprobeRefusesFailsTheJobWhateverTheDecoderDoes) {
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(2 * 48000));
    struct Case {
        const char* name;
        std::string decoder;  // what the ffmpeg stand-in does for the decoder; the encoder is real
        std::string ffprobe;
    };
    // First case: the decoder streams zeros without end, so only the probe's failure can stop the
    // run. Second case: the real decoder finishes the 2 s input before ffprobe fails one second
    // in.
    const std::vector<Case> cases = {
        {"refused at once, endless input", "exec cat /dev/zero", "echo 'in.wav: refused' >&2; exit 1"},
        {"refused after the input is through", "exec '" + ffmpeg_exe() + "' \"$@\"",
         "sleep 1; echo 'in.wav: refused' >&2; exit 1"},
    };
    for (const auto& c : cases) {
        TempDir tools;
        // The decoder is the invocation whose arguments contain pipe:1. Every other invocation,
        // the encoder, runs the real ffmpeg.
        write_script(tools / "ffmpeg",
                     "case \"$*\" in *pipe:1*) " + c.decoder + ";; esac\nexec '" + ffmpeg_exe() + "' \"$@\"");
        write_script(tools / "ffprobe", c.ffprobe);
        auto e = Engine::create(tools.path());
        ASSERT_TRUE(e.ok());
        for (bool loud : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (loud ? ", with a loudness target" : ", direct"));
            Recipe r;
            if (loud) r.loudness = -20.0;
            std::atomic<bool> never{false};
            auto res = e->run(job(in, dir / "o.flac", r), {}, never);
            ASSERT_FALSE(res.ok());
            // The error is "ffprobe failed: " followed by ffprobe's own stderr line, exactly.
            EXPECT_EQ(res.error().to_string(), "ffprobe failed: in.wav: refused");
            EXPECT_FALSE(fs::exists(dir / "o.flac"));
            EXPECT_FALSE(fs::exists(temp_file()));
            EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
            // Every child, including the endless decoder, has been ended and reaped.
            EXPECT_TRUE(no_children_left());
        }
    }
}

// ---- cancel ----

TEST_F(PipelineTest, CancelBeforeStartKeepsAnExistingOutputAndLeavesNoTempFile) {
    const fs::path in = make_tone(dir / "in.wav", 2.0);
    for (bool loud : {false, true}) {
        const fs::path out = dir / "o.wav";
        // A file already at the output path must survive a run that is cancelled before it starts.
        std::ofstream(out) << "an older file at the output path";
        Recipe r;
        if (loud) r.loudness = -20.0;
        std::atomic<bool> cancel{true};
        std::vector<Call> calls;
        auto res = run(job(in, out, r), &calls, &cancel);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        // Ok with false means cancelled, not failed. No progress call was made, and the input file
        // is untouched.
        EXPECT_FALSE(*res);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(read_file(out), "an older file at the output path");
        EXPECT_FALSE(fs::exists(temp_file()));
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(in));
    }
}

TEST_F(PipelineTest, CancelMidRunInEitherPassCleansUp) {
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(6 * 48000));
    struct Case {
        bool loud;
        Phase when;
    };
    // Three cancel points: Process in direct mode, Process in the loudness first pass, and Encode
    // in the loudness second pass.
    for (const Case c : {Case{false, Phase::Process}, Case{true, Phase::Process}, Case{true, Phase::Encode}}) {
        Recipe r;
        if (c.loud) r.loudness = -20.0;
        std::atomic<bool> cancel{false};
        std::vector<Call> calls;
        const fs::path out = dir / "o.flac";
        auto res = engine->run(
            job(in, out, r),
            [&](double f, Phase p) {
                calls.push_back({f, p});
                // The flag is raised inside the first callback of the chosen phase.
                if (p == c.when) cancel = true;
            },
            cancel);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        EXPECT_FALSE(*res) << "loudness=" << c.loud;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(temp_file()));
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
        // The flag is honoured at the next read: one call of the phase that set it, none after it.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().phase, c.when);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const Call& k) { return k.phase == c.when; }), 1);
        // A fraction below 1 shows the run stopped before it finished the phase.
        EXPECT_LT(calls.back().fraction, 1.0);
        EXPECT_TRUE(no_children_left());
    }
}

// A cancel set before the run is seen only after the probe has answered, as if the probe had run
// ahead of everything: an input ffprobe cannot read fails with ffprobe's error, and nothing is left.
TEST_F(PipelineTest, CancelBeforeStartStillReportsAnUnreadableInput) {
    const fs::path in = dir / "notes.wav";
    std::ofstream(in) << "not a recording, only text\n";
    for (bool loud : {false, true}) {
        for (bool follow : {false, true}) {
            SCOPED_TRACE(std::string(loud ? "loudness" : "direct") + (follow ? ", progress" : ", no progress"));
            Recipe r;
            if (loud) r.loudness = -20.0;
            std::atomic<bool> cancel{true};
            std::vector<Call> calls;
            auto res = engine->run(job(in, dir / "o.wav", r),
                                   follow ? ProgressFn([&](double f, Phase p) {
                                       calls.push_back({f, p});
                                   })
                                          : ProgressFn(),
                                   cancel);
            ASSERT_FALSE(res.ok());
            // The error must start with "ffprobe failed: ", even though cancel was already set.
            EXPECT_EQ(res.error().to_string().rfind("ffprobe failed: ", 0), 0u) << res.error().to_string();
            // No progress is reported, and no output, buffer, part file or child remains.
            EXPECT_TRUE(calls.empty());
            EXPECT_FALSE(fs::exists(dir / "o.wav"));
            EXPECT_FALSE(fs::exists(temp_file()));
            EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
            EXPECT_TRUE(no_children_left());
        }
    }
}

// A cancel that comes while ffprobe is still at work does not wait for it: ffprobe is killed and
// the run answers cancelled. The ffprobe here is the real one behind a script that first waits on
// a FIFO the test opens only once the run has returned (or, should the run wait for ffprobe, after
// a generous bound, so the test fails rather than hangs). The decoder delivers silence endlessly,
// so only the cancel can end the first pass.
TEST_F(PipelineTest, CancelWhileTheProbeRunsKillsFfprobeInsteadOfWaiting) {
    TempDir tools;
    const fs::path started = tools / "probe-started";
    const fs::path gate = tools / "gate";
    // A FIFO gate: the script's read-open blocks until a writer opens it.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // The decoder streams zeros without end, so only the cancel can end the first pass.
    write_script(tools / "ffmpeg",
                 "case \"$*\" in *pipe:1*) exec cat /dev/zero;; esac\nexec '" + ffmpeg_exe() + "' \"$@\"");
    // The ffprobe script creates the marker, blocks on the gate, and only then execs the real
    // ffprobe.
    write_script(tools / "ffprobe", ": > '" + started.string() + "'\nread go < '" + gate.string() + "'\nexec '" +
                                        ffprobe_exe() + "' \"$@\"");
    auto e = Engine::create(tools.path());
    ASSERT_TRUE(e.ok());
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    // On a FIFO, a non-blocking write-only open fails when no reader has it open. Success
    // therefore means the script is still blocked, and the newline then releases it.
    const auto open_gate = [&] {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "\n", 1);
            ::close(fd);
        }
        return fd >= 0;
    };
    for (bool loud : {false, true}) {
        SCOPED_TRACE(loud ? "loudness" : "direct");
        fs::remove(started);
        Recipe r;
        if (loud) r.loudness = -20.0;
        std::atomic<bool> cancel{false};
        // The run goes on another thread so this thread can raise the cancel while ffprobe waits.
        auto run = std::async(std::launch::async, [&] { return e->run(job(in, dir / "o.flac", r), {}, cancel); });
        // ffprobe starts once the decoder delivers, so the cancel comes during the first pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 5 ms, for at most 60 s, for the marker showing ffprobe has started.
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool probing = fs::exists(started);
        cancel = true;
        EXPECT_TRUE(probing);
        // A run that waited for ffprobe would still be blocked behind the closed gate after 60 s.
        const bool returned = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Nobody waits on the gate any more: the script was ended, not left blocked.
        const bool someone_waited = open_gate();
        // get() comes after the gate is opened, so a run that did wait for ffprobe still finishes
        // and the test fails instead of hanging.
        auto res = run.get();
        EXPECT_TRUE(returned) << "the run waited for ffprobe";
        EXPECT_FALSE(someone_waited);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        EXPECT_FALSE(*res);
        EXPECT_FALSE(fs::exists(dir / "o.flac"));
        EXPECT_FALSE(fs::exists(temp_file()));
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(no_children_left());
    }
}

// ---- refusals and errors ----

TEST_F(PipelineTest, OutputNamingTheInputIsRefusedAndTheInputKept) {
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    const std::string before = read_file(in);
    fs::create_directories(dir / "sub");
    fs::create_symlink(in, dir / "link.wav");
    fs::create_hard_link(in, dir / "hard.wav");
    // Four names for the input: itself, a path through sub/.., a symlink and a hard link. The hard
    // link stays a distinct path after links are resolved, so the refusal must compare the files
    // themselves.
    for (const fs::path& out : {in, dir / "sub" / ".." / "in.wav", dir / "link.wav", dir / "hard.wav"}) {
        for (bool loud : {false, true}) {
            Recipe r;
            if (loud) r.loudness = -20.0;
            std::atomic<bool> cancel{true};  // a cancelled run would delete the output: still refused first
            auto res = run(job(in, out, r), nullptr, &cancel);
            ASSERT_FALSE(res.ok()) << out;
            EXPECT_EQ(res.error().to_string(), "the output file is the input file; the input is never modified");
        }
    }
    // The input is unchanged byte for byte after every refused run.
    EXPECT_EQ(read_file(in), before);
}

TEST_F(PipelineTest, UnavailableStageFailsBeforeAnythingIsWritten) {
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    for (int which = 0; which < 4; ++which) {
        Recipe r;
        r.loudness = -20.0;
        // Each iteration enables one model-backed stage alongside a loudness target. None can
        // load, and the failure comes before any progress or output.
        if (which == 0) r.denoise = 12.0f;
        if (which == 1) r.studio = true;
        if (which == 2) r.bandwidth = true;
        if (which == 3) r.upsampler = true;
        std::vector<Call> calls;
        auto res = run(job(in, dir / "o.wav", r), &calls);
        ASSERT_FALSE(res.ok()) << which;  // the models directory is empty
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(fs::exists(dir / "o.wav"));
        EXPECT_FALSE(fs::exists(temp_file()));
        EXPECT_TRUE(no_children_left());  // the decoder, started during the probe, was reaped
    }
}

TEST_F(PipelineTest, ProbeAndFolderErrorsPassThrough) {
    // The run on the missing input must fail with ffprobe's error and leave no child, output or
    // part file.
    const fs::path in = make_tone(dir / "in.wav", 1.0);
    auto missing = run(job(dir / "missing.wav", dir / "o.wav"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string().rfind("ffprobe failed: ", 0), 0u) << missing.error().to_string();
    EXPECT_TRUE(no_children_left());
    EXPECT_FALSE(fs::exists(dir / "o.wav"));  // the encoder, started during the probe, wrote nothing
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});

    // An output folder that does not exist is reported before anything starts, with its cause.
    for (bool loud : {false, true}) {
        Recipe r;
        if (loud) r.loudness = -20.0;
        Job j = job(in, dir / "no-dir" / "o.wav", r);
        // With no temp_dir, the output's missing folder is the first thing to fail, in both modes.
        // The error is "creating output file" with the system's errno text.
        j.temp_dir.reset();
        auto res = run(j);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().to_string(), "creating output file: No such file or directory");
        EXPECT_TRUE(no_children_left());
    }

    Recipe loud;
    loud.loudness = -20.0;
    Job j = job(in, dir / "o.wav", loud);
    j.temp_dir = dir / "no-dir";  // the loudness pass's own folder
    auto temp = run(j);
    ASSERT_FALSE(temp.ok());
    // Only the temp folder is missing here, so creating the buffer fails and no output or part
    // file is left.
    EXPECT_EQ(temp.error().to_string(), "creating temp buffer: No such file or directory");
    EXPECT_TRUE(no_children_left());
    EXPECT_FALSE(fs::exists(dir / "o.wav"));
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

TEST_F(PipelineTest, DecoderFailureMidStreamIsAnErrorAndRemovesTheTempFile) {
    // An ffmpeg stand-in whose decoder delivers half a second and then fails; encoding is real.
    TempDir tools;
    fs::create_symlink(ffmpeg_dir() / "ffprobe", tools / "ffprobe");
    // head -c 96000 delivers 24000 f32 samples, which is 0.5 s at 48 kHz, before the decoder
    // script fails. The encoder stays real.
    write_script(
        tools / "ffmpeg",
        "case \"$*\" in *pipe:1*) head -c 96000 /dev/zero; echo 'in.wav: Invalid data' >&2; exit 1;; esac\nexec '" +
            ffmpeg_exe() + "' \"$@\"");
    auto e = Engine::create(tools.path());
    ASSERT_TRUE(e.ok());
    const fs::path in = make_tone(dir / "in.wav", 2.0);
    for (bool loud : {false, true}) {
        Recipe r;
        if (loud) r.loudness = -20.0;
        std::atomic<bool> never{false};
        fs::remove(dir / "o.wav");
        auto res = e->run(job(in, dir / "o.wav", r), {}, never);
        ASSERT_FALSE(res.ok());
        // The error combines the decoder's exit status with its stderr line.
        EXPECT_EQ(res.error().to_string(), "decoder exited with exit status: 1: in.wav: Invalid data");
        EXPECT_FALSE(fs::exists(temp_file()));
        EXPECT_FALSE(fs::exists(dir / "o.wav"));
        EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(no_children_left());  // the encoder of the direct mode was killed and reaped
    }
}

// ---- the loudness pass's temporary file ----

TEST_F(PipelineTest, TempFileIsPrivateAndALinkAtItsNameIsNotFollowed) {
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(3 * 48000));
    Recipe r;
    r.loudness = -20.0;

    // A stale file from an earlier run is reused: truncated, made private, then deleted.
    std::ofstream(temp_file()) << std::string(1 << 20, 'x');
    chmod(temp_file().c_str(), 0644);
    unsigned mode = 0;
    auto res = engine->run(
        job(in, dir / "o.flac", r),
        [&](double, Phase p) {
            struct stat st;
            // The mode is sampled during the first pass, while the buffer exists, and must show
            // 0600.
            if (p == Phase::Process && stat(temp_file().c_str(), &st) == 0) mode = st.st_mode & 0777;
        },
        std::atomic<bool>{false});
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    EXPECT_EQ(mode, 0600u);
    // A reused stale file must not change the output length.
    EXPECT_EQ(decode_mono48k(dir / "o.flac").size(), 3u * 48000u);
    EXPECT_FALSE(fs::exists(temp_file()));

    const fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    // A symlink at the buffer's name pointing to another file must make the run fail, not write
    // through the link.
    fs::create_symlink(victim, temp_file());
    auto linked = run(job(in, dir / "o2.flac", r));
    ASSERT_FALSE(linked.ok());
    // The outermost error context names the buffer step. The target keeps its text, and no output
    // is written.
    EXPECT_EQ(linked.error().outermost(), "creating temp buffer");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(dir / "o2.flac"));
}

TEST_F(PipelineTest, TempFileGoesBesideABareOutputName) {
    const fs::path in = dir / "in.wav";
    write_wav_f32(in, test_signal(48000));
    const fs::path old_cwd = fs::current_path();
    // The bare output name resolves against the working directory, so the working directory is
    // switched to dir for the run.
    fs::current_path(dir.path());
    Recipe r;
    r.loudness = -20.0;
    Job j = job(in, "bare.wav", r);
    // With no temp_dir, the buffer goes beside the output. For a bare name, that is the current
    // directory.
    j.temp_dir.reset();
    bool seen = false;
    const fs::path expected = dir / (".tavelin-" + std::to_string(getpid()) + ".f32.tmp");
    auto res = engine->run(
        j, [&](double, Phase) { seen = seen || fs::exists(expected); }, std::atomic<bool>{false});
    // The working directory is restored before any ASSERT, so a failed check cannot leave it
    // changed for later tests.
    fs::current_path(old_cwd);
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(fs::exists(dir / "bare.wav"));
    EXPECT_FALSE(fs::exists(expected));
}

}  // namespace
}  // namespace tavelin
