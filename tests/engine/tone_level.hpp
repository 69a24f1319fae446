// Level of a steady tone inside a longer signal, for checking how deeply a filter cuts it.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <vector>

#include "tavelin/fft.hpp"

namespace tavelin::test {

// Power (dB, arbitrary reference) at `freq_hz` in `len` samples from `start`, Hann-windowed. `len`
// must be a whole number of 1/freq-resolution steps so the tone sits on a bin: use whole seconds
// for whole-hertz tones. The main lobe (three bins) is summed.
inline double tone_level_db(std::span<const float> x, double freq_hz, size_t start, size_t len) {
    std::vector<float> buf(len);
    for (size_t i = 0; i < len; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / len);
        buf[i] = static_cast<float>(x[start + i] * w);
    }
    RealFft fft(len);
    std::vector<std::complex<float>> bins(fft.bins());
    fft.forward(buf.data(), bins.data());
    const size_t k = static_cast<size_t>(std::lround(freq_hz * len / 48000.0));
    double p = 0.0;
    for (size_t j = k - 1; j <= k + 1; ++j) p += std::norm(std::complex<double>(bins[j]));
    return 10.0 * std::log10(p + 1e-30);
}

inline std::vector<float> sine(size_t n, double freq_hz, float level) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * freq_hz * i / 48000.0));
    return out;
}

// Mains hum: the fundamental and its second to fourth harmonics, falling in level.
inline std::vector<float> hum(size_t n, double f0, float level) {
    const double amp[] = {1.0, 0.6, 0.4, 0.2};
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k = 0; k < 4; ++k) v += amp[k] * std::sin(2.0 * std::numbers::pi * f0 * (k + 1) * i / 48000.0 + k);
        out[i] = static_cast<float>(level * v);
    }
    return out;
}

}  // namespace tavelin::test
