// Every output kind carries exactly the audio it carried when these hashes were taken: a repair
// that probes less, checks the written file in-process or measures less must not change one sample.
// The hashes hold for the recording below as this system's espeak-ng, sox and ffmpeg make it; a
// machine whose tools make another recording skips, as its outputs were never recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "io_fixtures.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint64_t samples_hash(const std::vector<float>& x) { return fnv1a(x.data(), x.size() * sizeof(float)); }

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Speech with pink noise and 50 Hz hum (with its second harmonic), 44.1 kHz stereo as many
// recordings are, so the decoder resamples and downmixes; sox's -R keeps the noise repeatable.
fs::path make_recording(const TempDir& dir) {
    const fs::path speech = dir / "speech.wav";
    make_speech(speech,
                "Welcome back. Today we look at the old recordings from the station, and what can still "
                "be heard on them once the hum and the hiss are gone.");
    const std::string seconds = "12";
    const fs::path noise = dir / "noise.wav", hum = dir / "hum.wav", mix = dir / "recording.wav";
    const std::vector<std::string> f32 = {"-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point"};
    std::vector<std::string> n = {"sox", "-R", "-n"};
    n.insert(n.end(), f32.begin(), f32.end());
    n.insert(n.end(), {noise.string(), "synth", seconds, "pinknoise", "vol", "0.02"});
    run_ok(n);
    std::vector<std::string> h = {"sox", "-R", "-n"};
    h.insert(h.end(), f32.begin(), f32.end());
    h.insert(h.end(), {hum.string(), "synth", seconds, "sine", "50", "sine", "100", "remix", "1", "vol", "0.03"});
    run_ok(h);
    run_ok({"sox", "-R", "-m", speech.string(), noise.string(), hum.string(), "-r", "44100", "-c", "2", "-b", "16",
            mix.string()});
    return mix;
}

struct Case {
    const char* output;
    bool repaired;  // dehum and a loudness target, else every stage off
    const char* golden;
};

// Decoded output of each kind, hashed (FNV-1a over the f32 samples ffmpeg decodes to).
const char* const kRecordingHash = "aaf96822481eb11e";
const Case kCases[] = {
    {"out.wav", false, "b2fb885e6a2336a5"},   {"out.wav", true, "f8b4aeb43e570d39"},
    {"out.flac", false, "8c79f39cf23a5942"},  {"out.flac", true, "405d52711a4fc14a"},
    {"out.mp3", false, "7de161d31c2f9fbd"},   {"out.mp3", true, "757ece74ece2ce07"},
    {"out.m4a", false, "26d715b4e8f91ad4"},   {"out.m4a", true, "928ded3c1e2babd7"},
    {"out.opus", false, "72f6eb78b7f4785b"},  {"out.opus", true, "0695fac1d8450a92"},
    {"out.ogg", false, "5a00842449e42b2e"},   {"out.ogg", true, "fe2a820e840dda68"},
    {"out.webm", false, "72f6eb78b7f4785b"},  {"out.webm", true, "0695fac1d8450a92"},
    {"out.mkv", false, "b2fb885e6a2336a5"},   {"out.mkv", true, "f8b4aeb43e570d39"},
    {"video.mp4", false, "26d715b4e8f91ad4"}, {"video.mp4", true, "928ded3c1e2babd7"},
    {"video.mkv", false, "be842b9ebb247f7b"}, {"video.mkv", true, "acf86e425ee3421c"},
};

TEST(OutputIdentity, EveryKindDecodesToTheSamplesItAlwaysHad) {
    TempDir dir;
    const fs::path recording = make_recording(dir);
    const auto input = decode_mono48k(recording);
    // The picture outlasts the voice, so a remux carries all of it.
    const fs::path video = dir / "in.mp4";
    ffmpeg_ok({"-f", "lavfi", "-i", "testsrc=duration=14:size=160x120:rate=25", "-i", recording.string(), "-map", "0:v",
               "-map", "1:a", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-f", "mov", video.string()});
    if (hex(samples_hash(input)) != kRecordingHash)
        GTEST_SKIP() << "these tools make another recording (" << hex(samples_hash(input)) << ")";

    auto engine = Engine::create(dir.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    std::string table;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.output) + (c.repaired ? " repaired" : " all off"));
        Job job;
        job.input = std::string(c.output).starts_with("video.") ? video : recording;
        job.output = dir / (std::string(c.repaired ? "r-" : "o-") + c.output);
        job.temp_dir = dir.path();
        if (c.repaired) {
            job.recipe.dehum = true;
            job.recipe.loudness = -16.0;
        }
        const std::atomic<bool> never{false};
        auto run = engine->run(job, {}, never);
        ASSERT_TRUE(run.ok()) << run.error().to_string();
        ASSERT_TRUE(*run);
        const std::string got = hex(samples_hash(decode_mono48k(job.output)));
        EXPECT_EQ(got, c.golden);
        table += std::string("{\"") + c.output + "\", " + (c.repaired ? "true" : "false") + ", \"" + got + "\"}, ";
    }
    if (HasFailure()) std::printf("recording %s\n%s\n", hex(samples_hash(input)).c_str(), table.c_str());
}

}  // namespace
}  // namespace tavelin
