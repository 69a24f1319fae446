/*
 * Detects mains hum in mono 48 kHz audio and notches it out. detect_hum takes a spectrum of at
 * most kMaxSamples samples and, for 50 Hz and for 60 Hz, weighs the energy near the first three
 * harmonics against bands 6 Hz to either side. Dehum builds eight cascaded notch biquads at the
 * first eight harmonics of the detected frequency. process keeps their state between calls, so a
 * signal can be fed in blocks.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "filters.hpp"
#include "padded_spectrum.hpp"

namespace tavelin {

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kMinSamples = 48000;   // 1 s
constexpr size_t kMaxSamples = 480000;  // 10 s

// Energy of the bins within about +-1 Hz of `centre`.
double band_energy(const std::vector<std::complex<float>>& bins, size_t n_fft, double centre) {
    // w is the bin width in Hz. With n_fft = 96000 it is 0.5 Hz, so centre 50 sums bins 98 to 102.
    // The upper end is clamped to n_fft / 2, so bins must hold at least n_fft / 2 + 1 entries.
    const double w = kRate / static_cast<double>(n_fft);
    const double lo_f = std::floor((centre - 1.0) / w);
    const size_t lo = lo_f < 0.0 ? 0 : static_cast<size_t>(lo_f);
    const size_t hi = std::min(static_cast<size_t>(std::ceil((centre + 1.0) / w)), n_fft / 2);
    double e = 0.0;
    for (size_t k = lo; k <= hi; ++k) {
        const float re = bins[k].real();
        const float im = bins[k].imag();
        const float p = re * re + im * im;
        e += p;
    }
    return e;
}

// Harmonic peaks against the side bands 6 Hz off each harmonic, which stand for the noise floor.
double hum_ratio(const std::vector<std::complex<float>>& bins, size_t n_fft, double f0) {
    double peaks = 0.0;
    double sides = 0.0;
    for (int k = 1; k <= 3; ++k) {
        const double c = k * f0;
        peaks += band_energy(bins, n_fft, c);
        sides += band_energy(bins, n_fft, c - 6.0) + band_energy(bins, n_fft, c + 6.0);
    }
    // Half the side sum is the mean of the two side bands. The 1e-12 floor keeps silence from
    // dividing by zero; silence then gives a ratio of 0.
    return peaks / std::max(0.5 * sides, 1e-12);
}

}  // namespace

std::optional<double> detect_hum(std::span<const float> samples) {
    if (samples.size() < kMinSamples) return std::nullopt;
    const size_t n = std::min(samples.size(), kMaxSamples);
    const auto [n_fft, bins] = padded_spectrum(samples, n);

    const double r50 = hum_ratio(bins, n_fft, 50.0);
    const double r60 = hum_ratio(bins, n_fft, 60.0);
    // Equal ratios pick 50 Hz.
    if (std::max(r50, r60) > 6.0) return r60 > r50 ? 60.0 : 50.0;
    return std::nullopt;
}

Dehum::Dehum(double hum_hz) {
    for (int k = 1; k <= 8; ++k) {
        const double fk = k * hum_hz;
        // The notch width fk / q is 2 Hz up to 120 Hz, where q reaches its cap of 60. Above that
        // the notch widens: for example, 400 Hz (8 x 50) gets about 6.7 Hz.
        const double q = std::min(fk / 2.0, 60.0);
        const double w = 2.0 * std::numbers::pi * fk / kRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        Section& s = sections_[k - 1];
        s.b0 = 1.0 / a0;
        s.b2 = s.b0;
        s.b1 = -2.0 * std::cos(w) / a0;
        s.a1 = s.b1;
        s.a2 = (1.0 - alpha) / a0;
        s.z1 = 0.0;
        s.z2 = 0.0;
    }
}

void Dehum::process(std::span<float> samples) {
    // Work on a local copy so the state stays in registers across the sample loop.
    std::array<Section, 8> s = sections_;
    for (float& x : samples) {
        double v = x;
        for (Section& sec : s) {
            const double y = sec.b0 * v + sec.z1;
            sec.z1 = sec.b1 * v - sec.a1 * y + sec.z2;
            sec.z2 = sec.b2 * v - sec.a2 * y;
            v = y;
        }
        x = static_cast<float>(v);
    }
    sections_ = s;
}

}  // namespace tavelin
