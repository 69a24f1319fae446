// Hum detection and notch filtering; bandwidth detection, Butterworth design and band merge.
#pragma once

#include <array>
#include <complex>
#include <optional>
#include <span>
#include <vector>

namespace tavelin {

// 50.0 or 60.0 when mains hum stands out in the first 10 s of `samples` (48 kHz), else none.
std::optional<double> detect_hum(std::span<const float> samples);

// Eight notches at the hum frequency and its harmonics; state carries across calls.
class Dehum {
public:
    explicit Dehum(double hum_hz);
    void process(std::span<float> samples);

private:
    struct Section {
        double b0, b1, b2, a1, a2, z1, z2;
    };
    std::array<Section, 8> sections_;
};

// Fourth-order filter coefficients, highest power first, a[0] = 1.
struct Filter4 {
    std::array<double, 5> b;
    std::array<double, 5> a;
};

// Frequency (Hz, 2,000..20,000) below which 99 % of the energy of the first 15 s lies; 8,000 for silence.
double detect_f_high(std::span<const float> samples);
// Butterworth design; `wn` is normalised to the Nyquist frequency of 24 kHz.
Filter4 butter4(double wn, bool high_pass);
// Zero-phase filtering (forwards then backwards) with odd-reflection padding.
std::vector<float> filtfilt4(const Filter4& f, std::span<const float> x);
// Real parts of the first five coefficients of g * prod(x - r).
std::array<double, 5> poly_from_roots(std::span<const std::complex<double>> roots, double g);
// Input below `f_cut_hz`, model output above it; crossfades in over 100 ms for the first window.
std::vector<float> bandwidth_sub(std::span<const float> input, std::span<const float> model, bool first_window,
                                 double f_cut_hz);

}  // namespace tavelin
