// DfRuntime on the real DeepFilterNet3 bundle: the silence shortcut, the delay of its output, the
// lsnr decisions and the attenuation limit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.hpp"
#include "ini.hpp"
#include "tavelin/df_runtime.hpp"

namespace tavelin {
namespace {

DfParams bundle() {
    auto p = DfParams::from_file(test::shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz");
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().to_string());
    return std::move(*p);
}

DfRuntime runtime(DfOptions o) {
    auto r = DfRuntime::create(bundle(), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return std::move(*r);
}

std::vector<float> noise(size_t n, float level, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, level);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Runs the samples hop by hop; returns the output and the lsnr of each frame.
std::pair<std::vector<float>, std::vector<float>> run(DfRuntime& rt, const std::vector<float>& in) {
    const size_t hop = rt.hop_size();
    std::vector<float> out(in.size(), 0.0f), lsnr;
    for (size_t i = 0; i + hop <= in.size(); i += hop) {
        auto r = rt.process(std::span(in).subspan(i, hop), std::span(out).subspan(i, hop));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        lsnr.push_back(r.ok() ? *r : NAN);
    }
    return {out, lsnr};
}

TEST(DfRuntime, ReadsTheBundleGeometry) {
    auto rt = runtime({});
    EXPECT_EQ(rt.hop_size(), 480u);
    EXPECT_EQ(rt.fft_size(), 960u);
    EXPECT_EQ(rt.lookahead(), 2u);
}

TEST(DfRuntime, AttenuationLimitToLinear) {
    struct Case {
        float db;
        std::optional<float> lambda;
    };
    for (const Case& c : {Case{100.0f, std::nullopt}, Case{-150.0f, std::nullopt}, Case{12.0f, 0.25118864f},
                          Case{-12.0f, 0.25118864f}, Case{0.005f, 1.0f}, Case{0.0f, 1.0f}}) {
        DfOptions o;
        o.attenuation_limit_db = c.db;
        auto rt = runtime(o);
        ASSERT_EQ(rt.attenuation_lambda().has_value(), c.lambda.has_value()) << c.db;
        if (c.lambda) {
            EXPECT_NEAR(*rt.attenuation_lambda(), *c.lambda, 1e-6) << c.db;
        }
    }
}

TEST(DfRuntime, PassThroughReturnsTheUndelayedInput) {
    DfOptions o;
    o.attenuation_limit_db = 0.0f;
    auto rt = runtime(o);
    auto in = noise(480 * 10, 0.1f, 1);
    auto [out, lsnr] = run(rt, in);
    EXPECT_EQ(out, in);
    for (float l : lsnr) EXPECT_EQ(l, 35.0f);
}

// x with `frames` silent hops inserted before each of the hops `at` (counted in x, ascending).
std::vector<float> with_gaps(const std::vector<float>& x, const std::vector<size_t>& at, size_t frames) {
    std::vector<float> out;
    size_t from = 0;
    for (size_t hop : at) {
        out.insert(out.end(), x.begin() + 480 * from, x.begin() + 480 * hop);
        out.insert(out.end(), 480 * frames, 0.0f);
        from = hop;
    }
    out.insert(out.end(), x.begin() + 480 * from, x.end());
    return out;
}

std::vector<float> slice(const std::vector<float>& v, size_t from, size_t to) {
    return std::vector<float>(v.begin() + from, v.begin() + to);
}

// Silent frames run normally while signal is still in flight (look-ahead 2 + overlap 1 = 3
// frames); from the fourth on they answer silence and advance nothing, so long gaps give what
// gaps of exactly three frames give, with the extra frames silent. The count starts again with
// every frame of signal: the second gap comes out like the first.
TEST(DfRuntime, SilenceAdvancesNothingOnceTheFramesInFlightAreOut) {
    const size_t in_flight = 3, gap = 10;
    const std::vector<size_t> at = {12, 20};
    auto x = noise(480 * 30, 0.05f, 2);
    auto a = runtime({});
    auto b = runtime({});
    auto [out_a, lsnr_a] = run(a, with_gaps(x, at, gap));
    auto [out_b, lsnr_b] = run(b, with_gaps(x, at, in_flight));

    size_t fa = 0, fb = 0;  // frame positions in a and b where the same x frames are
    for (size_t k = 0; k <= at.size(); ++k) {
        const size_t len = (k < at.size() ? at[k] : 30) - (k ? at[k - 1] : 0);
        // The signal and the frames in flight after it come out the same in both.
        const size_t run_len = len + (k < at.size() ? in_flight : 0);
        EXPECT_EQ(slice(out_a, 480 * fa, 480 * (fa + run_len)), slice(out_b, 480 * fb, 480 * (fb + run_len))) << k;
        EXPECT_EQ(slice(lsnr_a, fa, fa + run_len), slice(lsnr_b, fb, fb + run_len)) << k;
        if (k == at.size()) break;
        fa += len;
        fb += len;
        // The frames in flight carry the end of the signal out; the rest of the gap is silent.
        for (size_t f = fa; f < fa + in_flight; ++f) {
            EXPECT_NE(lsnr_a[f], -15.0f) << f;
            float peak = 0.0f;
            for (size_t i = 480 * f; i < 480 * (f + 1); ++i) peak = std::max(peak, std::abs(out_a[i]));
            EXPECT_GT(peak, 0.0f) << "frame " << f;
        }
        for (size_t f = fa + in_flight; f < fa + gap; ++f) EXPECT_EQ(lsnr_a[f], -15.0f) << f;
        for (size_t i = 480 * (fa + in_flight); i < 480 * (fa + gap); ++i) ASSERT_EQ(out_a[i], 0.0f) << i;
        fa += gap;
        fb += in_flight;
    }
}

// Nothing is in flight before the first signal: leading silence is skipped at once, and the
// stream then runs as if it had started with the signal.
TEST(DfRuntime, LeadingSilenceIsSkippedAtOnce) {
    auto x = noise(480 * 20, 0.05f, 6);
    auto a = runtime({});
    auto b = runtime({});
    auto [out_a, lsnr_a] = run(a, with_gaps(x, {0}, 5));
    auto [out_b, lsnr_b] = run(b, x);
    for (size_t f = 0; f < 5; ++f) EXPECT_EQ(lsnr_a[f], -15.0f) << f;
    for (size_t i = 0; i < 480 * 5; ++i) ASSERT_EQ(out_a[i], 0.0f) << i;
    EXPECT_EQ(slice(out_a, 480 * 5, out_a.size()), out_b);
}

// Above max_erb_snr_db nothing is masked: the output is the input, delayed by
// (fft_size - hop_size) + lookahead * hop_size samples. Below min_snr_db everything is masked and
// only the limit's share of the delayed input remains.
TEST(DfRuntime, LsnrDecisionsAndTheDelay) {
    const size_t delay = 480 + 2 * 480;
    auto in = noise(480 * 40, 0.1f, 3);
    struct Case {
        const char* name;
        float min_snr, max_erb, limit_db, gain;
    };
    for (const Case& c : {Case{"unmasked", -2000.0f, -1000.0f, 100.0f, 1.0f},
                          Case{"unmasked with limit", -2000.0f, -1000.0f, 12.0f, 1.0f},
                          Case{"noise only, no limit", 1000.0f, 2000.0f, 100.0f, 0.0f},
                          Case{"noise only, 12 dB limit", 1000.0f, 2000.0f, 12.0f, 0.25118864f}}) {
        DfOptions o;
        o.min_snr_db = c.min_snr;
        o.max_erb_snr_db = c.max_erb;
        o.max_df_snr_db = c.max_erb;
        o.attenuation_limit_db = c.limit_db;
        auto rt = runtime(o);
        auto [out, lsnr] = run(rt, in);
        double err = 0.0;
        for (size_t k = 0; k + delay < in.size(); ++k)
            err = std::max(err, double(std::abs(out[k + delay] - c.gain * in[k])));
        EXPECT_LT(err, 1e-5) << c.name;
        for (float l : lsnr) EXPECT_TRUE(std::isfinite(l)) << c.name;
    }
}

TEST(DfRuntime, DenoisesNoiseAway) {
    auto rt = runtime({});
    auto in = noise(480 * 200, 0.05f, 4);
    auto [out, lsnr] = run(rt, in);
    double ein = 0, eout = 0;
    for (size_t k = 480 * 50; k < in.size(); ++k) {
        ein += in[k] * in[k];
        eout += out[k] * out[k];
    }
    EXPECT_LT(10 * std::log10(eout / ein), -20.0);
}

TEST(DfRuntime, ConstructionErrors) {
    {
        auto p = bundle();
        p.config->section_for_write("train").set("model", "deepfilternet2");
        auto r = DfRuntime::create(std::move(p), {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().outermost(),
                  "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    }
    {
        auto p = bundle();
        p.enc.resize(p.enc.size() / 2);  // a damaged network fails before the model type is looked at
        p.config->section_for_write("train").set("model", "deepfilternet2");
        auto r = DfRuntime::create(std::move(p), {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().outermost().find("DeepFilterNet2"), std::string::npos) << r.error().to_string();
    }
    {
        auto p = bundle();
        *p.config = IniDocument{};
        auto r = DfRuntime::create(std::move(p), {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().to_string().find("deepfilternet"), std::string::npos) << r.error().to_string();
    }
    {
        auto p = bundle();
        p.config->section_for_write("df").set("hop_size", "0");
        EXPECT_FALSE(DfRuntime::create(std::move(p), {}).ok());
    }
}

TEST(DfRuntime, RejectsFramesOfTheWrongSize) {
    auto rt = runtime({});
    std::vector<float> in(479, 0.1f), out(479);
    EXPECT_FALSE(rt.process(in, out).ok());
}

}  // namespace
}  // namespace tavelin
