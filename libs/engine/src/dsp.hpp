// Spectral helpers of the MossFormer2 stages: windows, the embedded mel tables, delta features,
// the log-mel extractors and the studio stage's short-time analysis and synthesis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavelin/fft.hpp"

namespace tavelin {

// Symmetric Hamming window of n values (0.08 at both ends).
std::vector<float> hamming(size_t n);
// Periodic Hann window of n values (w[0] = 0, w[n/2] = 1).
std::vector<float> periodic_hann(size_t n);

// Consecutive little-endian 32-bit floats; a trailing partial group is ignored.
std::vector<float> mel_matrix(std::span<const uint8_t> bytes);
// The embedded tables: studio 60 x 1025, bandwidth 80 x 513, row-major.
std::span<const uint8_t> studio_mel_bytes();
std::span<const uint8_t> bandwidth_mel_bytes();

// Regression deltas over +-2 frames, edge frames repeated; vectors of length d.
std::vector<std::vector<float>> compute_deltas(const std::vector<std::vector<float>>& frames, size_t d);

// Feature extractor: a planned forward FFT, an analysis window and a mel matrix.
class SeFeatures {
public:
    static constexpr size_t kStudioDims = 180;  // 60 log-mels, their deltas and delta-deltas
    static constexpr size_t kSrBands = 80;
    static constexpr size_t kSrFrames = 750;

    // 2048-point FFT, hamming(1920), the studio table.
    static SeFeatures studio();
    // 1024-point FFT, periodic Hann of 1024, the bandwidth table.
    static SeFeatures bandwidth();

    // Studio features of x (already scaled to 16-bit range): T frames of 180 values, frame-major,
    // T = 1 + (N - 1920) / 384.
    std::vector<float> fbanks(std::span<const float> x);
    // Bandwidth log-mel of one 192,000-sample window: 80 bands x 750 frames, band-major.
    std::vector<float> sr_log_mel(std::span<const float> window);

    size_t bands() const { return bands_; }
    size_t bins() const { return bins_; }
    const std::vector<float>& matrix() const { return mel_; }
    const std::vector<float>& window() const { return window_; }

private:
    SeFeatures(size_t fft_size, std::vector<float> window, std::vector<float> mel, size_t bands);
    // Sum over the non-zero weights of band `band` of weight x value (32-bit products, 64-bit sum).
    float band_energy(size_t band, const float* values) const;

    RealFft fft_;
    std::vector<float> window_;
    std::vector<float> mel_;
    size_t bands_;
    size_t bins_;
    // Non-zero weights of each band as (bin, weight), in bin order.
    std::vector<std::vector<std::pair<uint32_t, float>>> sparse_;
    std::vector<float> frame_;
    std::vector<std::complex<float>> spectrum_;
};

// Short-time spectrum: 961 bins x T frames, bin-major (bin k of frame t at k * T + t).
struct Spec {
    std::vector<float> re;
    std::vector<float> im;
    size_t frames = 0;
};

// The studio stage's STFT: 1920-sample Hamming frames every 384 samples.
class SeStft {
public:
    static constexpr size_t kFrame = 1920;
    static constexpr size_t kHop = 384;
    static constexpr size_t kBins = 961;

    SeStft();
    Spec analyse(std::span<const float> x);
    // Weighted overlap-add back to n samples.
    std::vector<float> synthesise(const Spec& spectrum, size_t n);

private:
    static constexpr size_t kBlock = 16;  // frames transformed together

    RealFft forward_;
    RealFft inverse_;
    std::vector<float> window_;
    std::vector<float> frame_;
    std::vector<std::complex<float>> block_;  // kBlock frames of kBins, frame-major
};

}  // namespace tavelin
