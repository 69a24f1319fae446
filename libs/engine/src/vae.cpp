/*
 * Upsampler re-synthesises audio one window at a time: push and finish hand the stream to
 * windows_, which calls process_window on each full 192,000-sample window and appends the emitted
 * parts to the caller's vector. process_window low-passes the window and keeps every third sample,
 * runs the encoder session on the result, checks the latent's shape, runs the decoder session on
 * the latent and sizes the decoder output to a whole window. The taps are designed once in the
 * constructor. Both sessions must exist before any window runs, which load ensures by building
 * them first.
 */
#include "vae.hpp"

#include <cmath>
#include <numbers>

namespace tavelin {

namespace {

// The latent shape is required from the encoder and passed as-is to the decoder; any other channel
// or frame count fails the window.
constexpr int64_t kLatentChannels = 64;
constexpr int64_t kLatentFrames = 100;

}  // namespace

Upsampler::Upsampler(std::unique_ptr<Session> encoder, std::unique_ptr<Session> decoder)
    : encoder_(std::move(encoder)), decoder_(std::move(decoder)), taps_(design_taps()) {}

// The encoder is built first; when it fails, no decoder is built and the encoder's error is
// returned.
Result<std::unique_ptr<Upsampler>> Upsampler::load(const std::filesystem::path& models_dir) {
    auto encoder = build_session(models_dir / kEncoderFile);
    if (!encoder) return std::move(encoder).error();
    auto decoder = build_session(models_dir / kDecoderFile);
    if (!decoder) return std::move(decoder).error();
    return std::unique_ptr<Upsampler>(new Upsampler(std::move(*encoder), std::move(*decoder)));
}

// Only the window state is forgotten; the sessions and taps are kept for the next stream.
void Upsampler::reset() { windows_.clear(); }

Result<void> Upsampler::push(std::span<const float> in, std::vector<float>& out) {
    return windows_.push(
        in, [this](auto w) { return process_window(w); }, Windowing::append_to(out));
}

Result<void> Upsampler::finish(std::vector<float>& out) {
    return windows_.finish([this](auto w) { return process_window(w); }, Windowing::append_to(out));
}

// Tap n is centred at m = n - 60, the middle of the 121 taps; at m = 0 a fixed centre value stands
// in for the sinc's 0/0. The window term runs over n/120, so it spans taps 0 to 120. Dividing by
// the sum makes the taps add up to 1.
std::array<float, Upsampler::kTaps> Upsampler::design_taps() {
    constexpr double pi = std::numbers::pi;
    std::array<double, kTaps> h{};
    for (size_t n = 0; n < kTaps; ++n) {
        const double m = static_cast<double>(n) - 60.0;
        const double s = m != 0.0 ? std::sin(m * 0.9948376736367678) / (m * pi) : 0.31666666666666665;
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / 120.0) +
                         0.08 * std::cos(4.0 * pi * static_cast<double>(n) / 120.0);
        h[n] = w * s;
    }
    double sum = 0.0;
    for (double v : h) sum += v;
    std::array<float, kTaps> taps{};
    for (size_t n = 0; n < kTaps; ++n) taps[n] = static_cast<float>(h[n] / sum);
    return taps;
}

// Output i is centred on input 3i; taps that would reach outside the window are skipped, so
// missing samples count as zero. Example: i = 0 gives offset -60 and k0 = 60, so only taps 60 to
// 120 meet x[0] to x[60]. A 192,000-sample window yields 64,000 outputs.
std::vector<float> Upsampler::decimate(std::span<const float> x, const std::array<float, kTaps>& taps) {
    const auto len = static_cast<int64_t>(x.size());
    std::vector<float> y(static_cast<size_t>(len / 3));
    for (int64_t i = 0; i < static_cast<int64_t>(y.size()); ++i) {
        const int64_t offset = 3 * i - 60;  // x index of tap 0
        const int64_t k0 = offset < 0 ? -offset : 0;
        const int64_t k1 = std::min<int64_t>(static_cast<int64_t>(kTaps), len - offset);
        float acc = 0.0f;
        for (int64_t k = k0; k < k1; ++k) acc += taps[static_cast<size_t>(k)] * x[static_cast<size_t>(offset + k)];
        y[static_cast<size_t>(i)] = acc;
    }
    return y;
}

Result<std::vector<float>> Upsampler::process_window(std::span<const float> window) {
    const std::vector<float> audio = decimate(window, taps_);
    const int64_t audio_shape[] = {1, 1, static_cast<int64_t>(audio.size())};
    auto latent = encoder_->run("audio", audio_shape, audio);
    if (!latent) return std::move(latent).error();
    if (latent->shape.size() < 3 || latent->shape[1] != kLatentChannels || latent->shape[2] != kLatentFrames) {
        return Error("unexpected VAE latent shape " + shape_text(latent->shape));
    }
    const int64_t latent_shape[] = {1, kLatentChannels, kLatentFrames};
    auto decoded = decoder_->run("latent", latent_shape, latent->values);
    if (!decoded) return std::move(decoded).error();
    std::vector<float> y = std::move(decoded->values);
    // A short decoder output is padded with zeros and a long one is cut, so the window always
    // returns kWindow samples as Windowing requires.
    y.resize(Windowing::kWindow, 0.0f);
    return y;
}

}  // namespace tavelin
