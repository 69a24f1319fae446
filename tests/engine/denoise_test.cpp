// The denoiser in a real job: espeak-ng speech with sox noise through Engine::run and real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fixtures.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {
namespace {

using namespace tavelin::test;

constexpr size_t kRate = 48000;

// Sums squares over [from, to), with `to` clipped to the signal length. An empty range gives 0.
double energy(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
    return e;
}

// Converts an energy ratio to decibels: 0.01 gives -20 dB and 10 gives +10 dB.
double db(double ratio) { return 10.0 * std::log10(ratio); }

// Speech with known pauses: silence, a sentence, a long pause, a sentence, silence. The lead-in
// is not counted as a pause: the network's feature normalisation starts from fixed values and
// needs about a second (its time constant) to settle on the noise.
struct Speech {
    std::vector<float> clean;
    std::vector<std::pair<size_t, size_t>> pauses;  // inner parts of the silent stretches after speech began
    std::pair<size_t, size_t> lead_in;
};

const Speech& speech() {
    // Built on the first call and shared by every test in the process, so speech is synthesised
    // only once.
    static const Speech s = [] {
        Speech out;
        auto a = speech_samples("The quick brown fox jumps over the lazy dog near the river bank.");
        auto b = speech_samples("Please call Stella and ask her to bring these things with her from the store.");
        float peak = 0.0f;
        for (float v : a) peak = std::max(peak, std::abs(v));
        for (float v : b) peak = std::max(peak, std::abs(v));
        // Both sentences are scaled by one gain, so the louder of the two peaks lands at 0.3.
        const float g = 0.3f / peak;
        // 0.15 s (7200 samples) is trimmed from each end of every silence, so the measured pauses
        // leave out speech onsets and decays.
        const size_t margin = kRate * 15 / 100;
        auto silence = [&](size_t n) {
            const size_t start = out.clean.size();
            out.clean.insert(out.clean.end(), n, 0.0f);
            // Each silence is recorded by its inner range. For the 1.2 s pause of 57600 samples,
            // 57600 - 2·7200 = 43200 samples are measured.
            out.pauses.push_back({start + margin, start + n - margin});
        };
        silence(kRate * 8 / 10);
        // The first silence becomes the lead-in and is taken out of the pause list.
        out.lead_in = out.pauses.back();
        out.pauses.clear();
        for (float v : a) out.clean.push_back(v * g);
        silence(kRate * 12 / 10);
        for (float v : b) out.clean.push_back(v * g);
        silence(kRate * 8 / 10);
        return out;
    }();
    return s;
}

std::vector<float> sox_noise(const std::string& kind, size_t n, const fs::path& dir) {
    const fs::path file = dir / (kind + ".wav");
    // -R puts sox in repeatable mode. The output is 32-bit float mono at 48 kHz, synthesised half
    // a second longer than needed and then cut to n.
    run_ok({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", file.string(), "synth",
            std::to_string(double(n) / kRate + 0.5), kind});
    auto x = decode_mono48k(file);
    x.resize(n);
    return x;
}

// noisy = clean + noise scaled to `snr_db` over the whole clip.
std::vector<float> mix(const std::vector<float>& clean, std::vector<float> noise, double snr_db) {
    // g = sqrt(E_clean / (E_noise·10^(snr/10))), so after scaling, clean energy over noise energy
    // equals 10^(snr/10). At 0 dB the noise carries as much energy as the speech.
    const double g =
        std::sqrt(energy(clean, 0, clean.size()) / energy(noise, 0, noise.size()) / std::pow(10.0, snr_db / 10));
    // The noise vector is reused as the output. It must hold at least clean.size() samples, which
    // sox_noise provides by resizing to n.
    for (size_t i = 0; i < clean.size(); ++i) noise[i] = clean[i] + static_cast<float>(g * noise[i]);
    return noise;
}

class DenoiseJob : public ::testing::Test {
protected:
    std::vector<float> run_job(const std::vector<float>& input, float limit_db) {
        auto engine = Engine::create(shipped_models_dir());
        EXPECT_TRUE(engine.ok()) << engine.error().to_string();
        const fs::path in = dir / "noisy.wav", out = dir / "out.wav";
        write_wav_f32(in, input);
        Job job;
        // recipe.denoise takes the attenuation limit in dB. These tests pass 100 for the full case
        // and 12 for the gentle one.
        job.recipe.denoise = limit_db;
        job.input = in;
        job.output = out;
        std::atomic<bool> cancel{false};
        auto r = engine->run(job, {}, cancel);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        // On failure an empty vector comes back, so the caller's size assertion fails instead of
        // decoding a missing file.
        if (!r.ok()) return {};
        return decode_mono48k(out);
    }
    TempDir dir;
};

struct Condition {
    const char* noise;
    double snr_db;
};

class FullDenoise : public DenoiseJob, public ::testing::WithParamInterface<Condition> {};

TEST_P(FullDenoise, ImprovesSnrAndEmptiesThePauses) {
    const auto [kind, snr] = GetParam();
    const Speech& s = speech();
    const auto noisy = mix(s.clean, sox_noise(kind, s.clean.size(), dir.path()), snr);
    const auto out = run_job(noisy, 100.0f);
    ASSERT_EQ(out.size(), noisy.size());

    double err_in = 0, err_out = 0;
    for (size_t i = 0; i < s.clean.size(); ++i) {
        err_in += std::pow(double(noisy[i]) - s.clean[i], 2);
        err_out += std::pow(double(out[i]) - s.clean[i], 2);
    }
    const double e_clean = energy(s.clean, 0, s.clean.size());
    // The gain is the output SNR minus the input SNR, each taken as clean energy over error
    // energy.
    const double gain = db(e_clean / err_out) - db(e_clean / err_in);
    double pause_in = 0, pause_out = 0;
    for (auto [a, b] : s.pauses) {
        pause_in += energy(noisy, a, b);
        pause_out += energy(out, a, b);
    }
    // The drop compares summed pause energy after and before. A value of -20 dB means the pauses
    // keep a hundredth of their noise energy.
    const double drop = db(pause_out / pause_in);
    const auto [la, lb] = s.lead_in;
    std::printf("%s at %.0f dB: SNR %+.2f dB -> %+.2f dB (gain %.2f dB), pauses %.2f dB (lead-in %.2f dB)\n", kind, snr,
                db(e_clean / err_in), db(e_clean / err_out), gain, drop,
                db(energy(out, la, lb) / energy(noisy, la, lb)));
    RecordProperty("snr_gain_db", std::to_string(gain));
    RecordProperty("pause_drop_db", std::to_string(drop));
    EXPECT_GE(gain, 8.0);
    EXPECT_LE(drop, -20.0);
}

INSTANTIATE_TEST_SUITE_P(SpeechInNoise, FullDenoise,
                         ::testing::Values(Condition{"whitenoise", 0}, Condition{"whitenoise", 5},
                                           Condition{"pinknoise", 0}, Condition{"pinknoise", 5},
                                           Condition{"brownnoise", 0}, Condition{"brownnoise", 5}),
                         [](const auto& info) {
                             // Test names take the form whitenoise_0dB. The int cast drops any
                             // fractional SNR.
                             return std::string(info.param.noise) + "_" + std::to_string(int(info.param.snr_db)) + "dB";
                         });

class GentleDenoise : public DenoiseJob, public ::testing::WithParamInterface<const char*> {};

// The 12 dB limit: no stretch of the output falls more than 12 dB (plus a small margin) below
// the input, up to its last sample.
TEST_P(GentleDenoise, NeverAttenuatesMoreThanTheLimit) {
    const Speech& s = speech();
    const auto noisy = mix(s.clean, sox_noise(GetParam(), s.clean.size(), dir.path()), 0.0);
    const auto out = run_job(noisy, 12.0f);
    ASSERT_EQ(out.size(), noisy.size());
    // 960 samples are 20 ms at 48 kHz. A final partial frame is not measured.
    const size_t frame = 960;
    double worst = 0.0;
    for (size_t i = 0; i + frame <= noisy.size(); i += frame)
        worst = std::min(worst, db(energy(out, i, i + frame) / energy(noisy, i, i + frame)));
    double pause_in = 0, pause_out = 0;
    for (auto [a, b] : s.pauses) {
        pause_in += energy(noisy, a, b);
        pause_out += energy(out, a, b);
    }
    std::printf("%s, 12 dB limit: strongest attenuation of a 20 ms frame %.2f dB, pauses %.2f dB\n", GetParam(), worst,
                db(pause_out / pause_in));
    // This allows half a dB of margin over the 12 dB limit.
    EXPECT_GE(worst, -12.5);
    // It does attenuate: the pauses come down close to the limit.
    EXPECT_LE(db(pause_out / pause_in), -9.0);
}

INSTANTIATE_TEST_SUITE_P(SpeechInNoise, GentleDenoise, ::testing::Values("whitenoise", "pinknoise", "brownnoise"));

}  // namespace
}  // namespace tavelin
