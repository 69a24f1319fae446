/*
 * Builds the windows, filterbanks and transforms for spectral features: SeFeatures turns audio
 * into log-mel values, either framed filterbanks with first and second deltas or a fixed-size
 * band-major array from a kSrWindow-sample window. SeStft maps a signal to a bin-major complex
 * spectrogram and back by weighted overlap-add. Filterbank weights come from embedded byte tables
 * and are kept per band as sparse lists of non-zero bins. Each object owns FFT scratch buffers
 * that every call overwrites, so one instance serves one caller at a time.
 */
#include "dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavelin {

// Each table holds bands × bins little-endian floats; for the studio bank with its 2048-point FFT
// that is 60 × 1025 = 61500 floats, 246000 bytes.
extern const unsigned char kStudioMelBytes[246000];
extern const unsigned char kBandwidthMelBytes[164160];

namespace {

constexpr size_t kStudioBands = 60;
constexpr size_t kStudioFrame = 1920;
constexpr size_t kStudioHop = 384;
constexpr float kLogFloor = 1.1920929e-07f;  // float machine epsilon

constexpr size_t kSrWindow = 192000;
constexpr size_t kSrFft = 1024;
constexpr size_t kSrHop = 256;
constexpr size_t kSrPad = 384;

}  // namespace

std::vector<float> hamming(size_t n) {
    // A single point would make denom zero.
    if (n == 1) return {1.0f};
    std::vector<float> w(n);
    const float denom = static_cast<float>(n) - 1.0f;
    for (size_t i = 0; i < n; ++i) {
        const float angle = (static_cast<float>(i) * 6.2831855f) / denom;
        w[i] = std::cos(angle) * -0.46f + 0.54f;
    }
    return w;
}

std::vector<float> periodic_hann(size_t n) {
    std::vector<float> w(n);
    // Dividing by n instead of n − 1 makes the window periodic: w[0] is 0, and a sample w[n] would
    // be 0 too.
    const float inv = 1.0f / static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) {
        const float angle = (static_cast<float>(i) * 6.2831855f) * inv;
        w[i] = 0.5f - std::cos(angle) * 0.5f;
    }
    return w;
}

std::vector<float> mel_matrix(std::span<const uint8_t> bytes) {
    std::vector<float> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint8_t* b = bytes.data() + 4 * i;
        // Assembled as little-endian byte by byte, so the result does not depend on the host's
        // byte order; trailing bytes short of four are ignored.
        const uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

std::span<const uint8_t> studio_mel_bytes() { return {kStudioMelBytes, sizeof kStudioMelBytes}; }
std::span<const uint8_t> bandwidth_mel_bytes() { return {kBandwidthMelBytes, sizeof kBandwidthMelBytes}; }

// Five-point regression deltas, out[t] = 0.1(f[t+1] − f[t−1]) + 0.2(f[t+2] − f[t−2]), with indices
// clamped to the ends, so t = 0 reads frames 0, 0, 1 and 2. Rows shorter than d leave the rest
// zero.
std::vector<std::vector<float>> compute_deltas(const std::vector<std::vector<float>>& frames, size_t d) {
    const size_t t_count = frames.size();
    std::vector<std::vector<float>> out(t_count, std::vector<float>(d, 0.0f));
    static constexpr int kOffsets[4] = {-2, -1, 1, 2};
    static constexpr float kWeights[4] = {-0.2f, -0.1f, 0.1f, 0.2f};
    for (size_t t = 0; t < t_count; ++t) {
        for (int j = 0; j < 4; ++j) {
            const auto idx =
                std::clamp<long long>(static_cast<long long>(t) + kOffsets[j], 0, static_cast<long long>(t_count) - 1);
            const auto& f = frames[static_cast<size_t>(idx)];
            const size_t m = std::min(d, f.size());
            for (size_t i = 0; i < m; ++i) out[t][i] += kWeights[j] * f[i];
        }
    }
    return out;
}

SeFeatures::SeFeatures(size_t fft_size, std::vector<float> window, std::vector<float> mel, size_t bands)
    : fft_(fft_size), window_(std::move(window)), mel_(std::move(mel)), bands_(bands), bins_(fft_size / 2 + 1),
      sparse_(bands), frame_(fft_size, 0.0f), spectrum_(fft_size / 2 + 1) {
    // mel_ is band-major, one row of bins weights per band; only non-zero weights are kept, so
    // band_energy touches few bins.
    for (size_t b = 0; b < bands_; ++b) {
        for (size_t k = 0; k < bins_; ++k) {
            const float w = mel_[b * bins_ + k];
            if (w != 0.0f) sparse_[b].emplace_back(static_cast<uint32_t>(k), w);
        }
    }
}

SeFeatures SeFeatures::studio() {
    return SeFeatures(2048, hamming(kStudioFrame), mel_matrix(studio_mel_bytes()), kStudioBands);
}

SeFeatures SeFeatures::bandwidth() {
    return SeFeatures(kSrFft, periodic_hann(kSrFft), mel_matrix(bandwidth_mel_bytes()), kSrBands);
}

float SeFeatures::band_energy(size_t band, const float* values) const {
    double e = 0.0;
    for (const auto& [k, w] : sparse_[band]) e += static_cast<double>(w * values[k]);
    return static_cast<float>(e);
}

std::vector<float> SeFeatures::fbanks(std::span<const float> x) {
    if (x.size() < kStudioFrame) return {};
    // For 2688 samples, (2688 − 1920) / 384 = 2 gives three frames; fewer than 1920 samples give
    // an empty result.
    const size_t t_count = 1 + (x.size() - kStudioFrame) / kStudioHop;
    std::vector<std::vector<float>> logmel(t_count, std::vector<float>(kStudioBands));
    std::vector<float> power(bins_);
    float* buf = frame_.data();
    for (size_t t = 0; t < t_count; ++t) {
        const float* src = x.data() + t * kStudioHop;
        double sum = 0.0;
        for (size_t i = 0; i < kStudioFrame; ++i) sum += static_cast<double>(src[i]);
        const float mean = static_cast<float>(sum / 1920.0);
        for (size_t i = 0; i < kStudioFrame; ++i) buf[i] = src[i] - mean;
        // Pre-emphasis runs backwards so each sample subtracts its predecessor before that one
        // changes; the first sample has none and is scaled by 0.03.
        for (size_t i = kStudioFrame - 1; i >= 1; --i) buf[i] -= 0.97f * buf[i - 1];
        buf[0] -= 0.97f * buf[0];
        for (size_t i = 0; i < kStudioFrame; ++i) buf[i] *= window_[i];
        // The FFT is longer than the frame, so the tail is zeroed for every frame.
        std::fill(buf + kStudioFrame, buf + frame_.size(), 0.0f);
        fft_.forward(buf, spectrum_.data());
        for (size_t k = 0; k < bins_; ++k) {
            const float re = spectrum_[k].real(), im = spectrum_[k].imag();
            power[k] = re * re + im * im;
        }
        for (size_t m = 0; m < kStudioBands; ++m)
            logmel[t][m] = std::log(std::max(band_energy(m, power.data()), kLogFloor));
    }
    const auto d1 = compute_deltas(logmel, kStudioBands);
    const auto d2 = compute_deltas(d1, kStudioBands);
    // Each row holds the 60 log-mel values, then their deltas, then the deltas of those deltas.
    std::vector<float> out(t_count * kStudioDims);
    for (size_t t = 0; t < t_count; ++t) {
        float* row = out.data() + t * kStudioDims;
        std::copy(logmel[t].begin(), logmel[t].end(), row);
        std::copy(d1[t].begin(), d1[t].end(), row + kStudioBands);
        std::copy(d2[t].begin(), d2[t].end(), row + 2 * kStudioBands);
    }
    return out;
}

std::vector<float> SeFeatures::sr_log_mel(std::span<const float> x) {
    // Reflection padding by 384 at each end, edge samples not repeated.
    std::vector<float> padded(kSrWindow + 2 * kSrPad);
    // Needs at least kSrWindow samples. The start mirrors about x[0], so padded[0] is x[384] and
    // padded[383] is x[1]; the end mirrors about x[191999], starting from x[191998].
    for (size_t j = 0; j < kSrPad; ++j) padded[j] = x[kSrPad - j];
    std::copy(x.begin(), x.begin() + kSrWindow, padded.begin() + kSrPad);
    for (size_t j = 0; j < kSrPad; ++j) padded[kSrPad + kSrWindow + j] = x[kSrWindow - 2 - j];

    std::vector<float> out(kSrBands * kSrFrames);
    std::vector<float> magnitude(bins_);
    float* buf = frame_.data();
    for (size_t n = 0; n < kSrFrames; ++n) {
        const float* src = padded.data() + n * kSrHop;
        for (size_t i = 0; i < kSrFft; ++i) buf[i] = src[i] * window_[i];
        fft_.forward(buf, spectrum_.data());
        for (size_t k = 0; k < bins_; ++k) {
            const float re = spectrum_[k].real(), im = spectrum_[k].imag();
            // The 1e-9 inside the root keeps a silent bin's magnitude above zero; the band energy
            // is floored at 1e-5 before the log.
            magnitude[k] = std::sqrt(re * re + im * im + 1e-9f);
        }
        for (size_t j = 0; j < kSrBands; ++j) {
            // Band-major: all frames of band j are contiguous.
            out[j * kSrFrames + n] = std::log(std::max(band_energy(j, magnitude.data()), 1e-5f));
        }
    }
    return out;
}

SeStft::SeStft()
    : forward_(kFrame), inverse_(kFrame), window_(hamming(kFrame)), frame_(kFrame), block_(kBlock * kBins) {}

Spec SeStft::analyse(std::span<const float> x) {
    Spec s;
    if (x.size() < kFrame) return s;
    // Only whole frames are analysed; samples after the last full frame are left out, and input
    // shorter than kFrame gives an empty spectrum.
    const size_t t_count = 1 + (x.size() - kFrame) / kHop;
    s.frames = t_count;
    s.re.assign(kBins * t_count, 0.0f);
    s.im.assign(kBins * t_count, 0.0f);
    // Frames go through the FFT a block at a time, so the bin-major stores fill whole cache lines.
    for (size_t t0 = 0; t0 < t_count; t0 += kBlock) {
        const size_t n = std::min(kBlock, t_count - t0);
        for (size_t j = 0; j < n; ++j) {
            const float* src = x.data() + (t0 + j) * kHop;
            for (size_t i = 0; i < kFrame; ++i) frame_[i] = src[i] * window_[i];
            forward_.forward(frame_.data(), block_.data() + j * kBins);
            // The imaginary parts of the first and last bins are set to zero.
            block_[j * kBins].imag(0.0f);
            block_[j * kBins + kBins - 1].imag(0.0f);
        }
        for (size_t k = 0; k < kBins; ++k) {
            // Spec is bin-major: bin k of frame t sits at k × frames + t.
            float* re = s.re.data() + k * t_count + t0;
            float* im = s.im.data() + k * t_count + t0;
            for (size_t j = 0; j < n; ++j) {
                re[j] = block_[j * kBins + k].real();
                im[j] = block_[j * kBins + k].imag();
            }
        }
    }
    return s;
}

std::vector<float> SeStft::synthesise(const Spec& spectrum, size_t n) {
    std::vector<double> signal(n, 0.0), weight(n, 0.0);
    const size_t t_count = spectrum.frames;
    for (size_t t0 = 0; t0 < t_count; t0 += kBlock) {
        const size_t count = std::min(kBlock, t_count - t0);
        for (size_t k = 0; k < kBins; ++k) {
            const float* re = spectrum.re.data() + k * t_count + t0;
            const float* im = spectrum.im.data() + k * t_count + t0;
            for (size_t j = 0; j < count; ++j) block_[j * kBins + k] = {re[j], im[j]};
        }
        for (size_t j = 0; j < count; ++j) {
            std::complex<float>* bins = block_.data() + j * kBins;
            // The first and last bins are made real before the inverse, as in analyse.
            bins[0].imag(0.0f);
            bins[kBins - 1].imag(0.0f);
            inverse_.inverse(bins, frame_.data());
            const size_t start = (t0 + j) * kHop;
            // Frames running past n are cut, and frames starting at or after n add nothing.
            const size_t len = std::min(kFrame, n > start ? n - start : 0);
            for (size_t i = 0; i < len; ++i) {
                // Each frame is scaled by 1/1920 and windowed again, and the squared window is
                // summed alongside, so dividing by weight below normalizes the overlap of
                // neighbouring frames.
                const float v = (frame_[i] / 1920.0f) * window_[i];
                signal[start + i] += static_cast<double>(v);
                weight[start + i] += static_cast<double>(window_[i] * window_[i]);
            }
        }
    }
    std::vector<float> out(n, 0.0f);
    for (size_t j = 0; j < n; ++j) {
        // Samples no frame reached keep weight 0 and come out as silence.
        if (weight[j] > 1e-11) out[j] = static_cast<float>(signal[j] / weight[j]);
    }
    return out;
}

}  // namespace tavelin
