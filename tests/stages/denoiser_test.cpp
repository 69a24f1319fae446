// The Denoiser stage on the real DeepFilterNet3 bundle: exact output length, block-size
// independence, alignment with the input, the end of the stream and digital silence, and its
// error messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "dfn.hpp"
#include "fixtures.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

std::unique_ptr<Denoiser> load(float limit = 100.0f) {
    auto d = Denoiser::load(shipped_models_dir(), limit);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
    return d.ok() ? std::move(*d) : nullptr;
}

std::vector<float> noisy_speech() {
    static const std::vector<float> x = [] {
        auto s = speech_samples("Seven slim swans swam silently southward.");
        std::mt19937 rng(5);
        std::normal_distribution<float> n(0.0f, 0.02f);
        for (auto& v : s) v = 0.5f * v + n(rng);
        return s;
    }();
    return x;
}

// Pushes `in` in blocks of the given sizes (cycled), then finishes.
std::vector<float> run_blocks(Denoiser& d, const std::vector<float>& in, const std::vector<size_t>& sizes) {
    std::vector<float> out;
    size_t pos = 0, k = 0;
    while (pos < in.size()) {
        const size_t n = std::min(sizes[k++ % sizes.size()], in.size() - pos);
        auto r = d.push(std::span(in).subspan(pos, n), out);
        EXPECT_TRUE(r.ok());
        pos += n;
    }
    EXPECT_TRUE(d.finish(out).ok());
    return out;
}

TEST(Denoiser, DelayFollowsTheBundle) {
    auto d = load();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hop(), 480u);
    EXPECT_EQ(d->delay(), 480u + 2 * 480u);
}

TEST(Denoiser, OutputLengthEqualsInputLengthForAnySplit) {
    const auto speech = noisy_speech();
    struct Case {
        const char* name;
        size_t length;
        std::vector<size_t> blocks;
    };
    const std::vector<Case> cases = {
        {"nothing", 0, {1}},
        {"one sample", 1, {1}},
        {"less than the delay", 1000, {300}},
        {"exactly one hop", 480, {480}},
        {"one block", speech.size(), {speech.size()}},
        {"uneven blocks", speech.size(), {1, 479, 481, 7, 24000, 960, 13}},
        {"engine blocks", speech.size(), {24000}},
    };
    std::vector<float> reference;
    for (const auto& c : cases) {
        auto d = load();
        ASSERT_TRUE(d);
        std::vector<float> in(speech.begin(), speech.begin() + c.length);
        auto out = run_blocks(*d, in, c.blocks);
        EXPECT_EQ(out.size(), in.size()) << c.name;
        if (c.length == speech.size()) {
            if (reference.empty())
                reference = out;
            else
                EXPECT_EQ(out, reference) << c.name << ": block boundaries changed the result";
        }
    }
}

TEST(Denoiser, NothingComesOutUntilTheDelayHasPassed) {
    auto d = load();
    ASSERT_TRUE(d);
    const auto speech = noisy_speech();
    std::vector<float> out;
    ASSERT_TRUE(d->push(std::span(speech).subspan(0, 1400), out).ok());
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d->push(std::span(speech).subspan(1400, 1000), out).ok());
    // 2400 samples = 5 hops run; the first 1440 output samples are the start-up delay.
    EXPECT_EQ(out.size(), 5 * 480u - 1440u);
}

// Output sample k answers input sample k: the denoised speech lines up with the clean speech.
TEST(Denoiser, OutputIsAlignedWithTheInput) {
    auto clean = speech_samples("Seven slim swans swam silently southward.");
    std::mt19937 rng(9);
    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + n(rng);
    auto d = load();
    ASSERT_TRUE(d);
    auto out = run_blocks(*d, noisy, {24000});
    ASSERT_EQ(out.size(), clean.size());
    long best_lag = 0;
    double best = -1e300;
    for (long lag = -1500; lag <= 1500; lag += 1) {
        double r = 0.0;
        for (size_t i = 2000; i + 2000 < clean.size(); i += 3)
            r += double(out[i]) * clean[static_cast<size_t>(long(i) - lag)];
        if (r > best) {
            best = r;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, 0);
}

double level_db(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
    return 10.0 * std::log10(e / double(to - from) + 1e-30);
}

// How far b is from a over [from, to), in dB below a's level.
double difference_db(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    std::vector<float> d(to - from);
    for (size_t i = from; i < to; ++i) d[i - from] = a[i] - b[i];
    return level_db(d, 0, d.size()) - level_db(a, from, to);
}

// x cut where its loudest 30 ms of the second half end, so that it stops in the middle of a word.
std::vector<float> ending_in_speech(const std::vector<float>& x) {
    const size_t w = 1440;
    size_t best = x.size();
    double best_level = -1e300;
    for (size_t end = x.size() / 2; end <= x.size(); end += 37) {
        const double l = level_db(x, end - w, end);
        if (l > best_level) {
            best_level = l;
            best = end;
        }
    }
    return std::vector<float>(x.begin(), x.begin() + best);
}

// Noise far below speech but above the denoiser's threshold of digital silence (mean square 1e-7).
std::vector<float> faint_noise(size_t n) {
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 1e-3f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The end of the stream is flushed with zeros; the signal still in flight comes out all the same,
// as it does when the recording goes on a little with faint noise.
TEST(Denoiser, RecordingEndingInSpeechKeepsItsLastSamples) {
    const auto rec = ending_in_speech(noisy_speech());
    const size_t n = rec.size(), tail = 1440;
    auto d = load();
    ASSERT_TRUE(d);
    const auto out = run_blocks(*d, rec, {24000});
    d = load();
    ASSERT_TRUE(d);
    const auto longer = run_blocks(*d, joined({rec, faint_noise(12000)}), {24000});
    ASSERT_EQ(out.size(), n);
    std::printf("input %.1f dB, output %.1f dB, with faint noise after %.1f dB, difference %.1f dB\n",
                level_db(rec, n - tail, n), level_db(out, n - tail, n), level_db(longer, n - tail, n),
                difference_db(longer, out, n - tail, n));
    EXPECT_GT(level_db(out, n - tail, n), level_db(rec, n - tail, n) - 10.0);
    for (size_t i = n - tail; i < n; i += 480) EXPECT_LT(difference_db(longer, out, i, i + 480), -20.0) << n - i;
}

// Speech, a second of digital silence, speech: the end of the first part comes out before the
// gap, as it does when the pause holds faint noise, and the gap stays silent: exact zeros once the
// frames in flight are out, and far below the speech where the frames around it ring out.
TEST(Denoiser, DigitalSilenceKeepsTheSpeechBeforeIt) {
    const auto first = ending_in_speech(noisy_speech());
    const size_t g = first.size(), gap = 48000, tail = 1440;
    auto d = load();
    ASSERT_TRUE(d);
    const auto zeros = run_blocks(*d, joined({first, std::vector<float>(gap, 0.0f), noisy_speech()}), {24000});
    d = load();
    ASSERT_TRUE(d);
    const auto faint = run_blocks(*d, joined({first, faint_noise(gap), noisy_speech()}), {24000});
    std::printf("before the gap: input %.1f dB, output %.1f dB, with faint noise %.1f dB, difference %.1f dB\n",
                level_db(first, g - tail, g), level_db(zeros, g - tail, g), level_db(faint, g - tail, g),
                difference_db(faint, zeros, g - tail, g));
    EXPECT_GT(level_db(zeros, g - tail, g), level_db(first, g - tail, g) - 10.0);
    for (size_t i = g - tail; i < g; i += 480) EXPECT_LT(difference_db(faint, zeros, i, i + 480), -20.0) << g - i;

    for (size_t i = g + 480; i < g + gap; i += 480) EXPECT_LT(level_db(zeros, i, i + 480), -50.0) << i - g;
    for (size_t i = g + 960; i < g + gap - 2400; ++i) ASSERT_EQ(zeros[i], 0.0f) << i - g;
}

TEST(Denoiser, LoadErrorsCarryOnlyTheOutermostMessage) {
    TempDir dir;
    {
        auto d = Denoiser::load(dir.path(), 100.0f);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().to_string(), "loading DFN3 model: Could not open model tar file.");
    }
    {
        std::ofstream(dir / "DeepFilterNet3_onnx.tar.gz") << "this is not a gzip file at all";
        auto d = Denoiser::load(dir.path(), 100.0f);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().to_string(), "loading DFN3 model: Could not open model tar entry.");
    }
    {
        // A bundle with the networks but without its configuration.
        TempDir x;
        run_ok(
            {"tar", "-xzf", (shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz").string(), "-C", x.path().string()});
        fs::path folder;
        for (const auto& e : fs::recursive_directory_iterator(x.path()))
            if (e.path().filename() == "enc.onnx") folder = e.path().parent_path();
        ASSERT_FALSE(folder.empty());
        fs::remove(folder / "config.ini");
        run_ok({"tar", "-czf", (dir / "DeepFilterNet3_onnx.tar.gz").string(), "-C", folder.string(), "."});
        auto d = Denoiser::load(dir.path(), 100.0f);
        ASSERT_FALSE(d.ok());
        const std::string text = d.error().to_string();
        EXPECT_EQ(text.rfind("initializing DFN3: ", 0), 0u) << text;
        EXPECT_NE(text.find("deepfilternet"), std::string::npos) << text;
        EXPECT_EQ(d.error().chain().size(), 1u) << text;
    }
}

// The shipped bundle re-packed into dir with its "norm_tau" line replaced.
fs::path bundle_with_norm_tau(const TempDir& dir, const std::string& value) {
    static const TempDir unpacked;
    static const fs::path config = [] {
        run_ok({"tar", "-xzf", (shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz").string(), "-C",
                unpacked.path().string()});
        for (const auto& e : fs::recursive_directory_iterator(unpacked.path()))
            if (e.path().filename() == "config.ini") return e.path();
        return fs::path();
    }();
    EXPECT_FALSE(config.empty());
    static const std::string original = read_file(config);
    std::string text = original;
    const auto at = text.find("\nnorm_tau = 1\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 14, "\nnorm_tau = " + value + "\n");
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    run_ok({"tar", "-czf", (dir / "DeepFilterNet3_onnx.tar.gz").string(), "-C", config.parent_path().string(), "."});
    return dir.path();
}

TEST(Denoiser, ANormTauThatGivesNoSmoothingFactorIsABadConfig) {
    for (const std::string bad : {"0", "-0", "-1", "-1e-30", "inf", "+inf", "nan"}) {
        TempDir dir;
        auto d = Denoiser::load(bundle_with_norm_tau(dir, bad), 100.0f);
        ASSERT_FALSE(d.ok()) << bad;
        EXPECT_EQ(d.error().to_string(),
                  "initializing DFN3: invalid value \"" + bad +
                      "\" for \"norm_tau\" in section [df]: must be a positive, finite number of seconds");
    }
    // The same re-packing with a usable value loads.
    TempDir dir;
    auto d = Denoiser::load(bundle_with_norm_tau(dir, "0.5"), 100.0f);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
}

}  // namespace
}  // namespace tavelin
