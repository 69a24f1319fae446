// The spectrum of a signal's head zero-padded to a power of two, as the detectors look at it.
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace tavelin {

struct PaddedSpectrum {
    size_t n_fft;                           // the transform length
    std::vector<std::complex<float>> bins;  // n_fft / 2 + 1 bins, unscaled
};

// Forward real FFT of the first `n` samples (n >= 2) in the smallest power-of-two length >= n.
PaddedSpectrum padded_spectrum(std::span<const float> samples, size_t n);

}  // namespace tavelin
