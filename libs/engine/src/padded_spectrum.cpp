/*
 * Computes the unscaled half spectrum of a signal's first n samples, zero-padded to a power of
 * two.
 */
#include "padded_spectrum.hpp"

#include <algorithm>

#include "tavelin/fft.hpp"

namespace tavelin {

PaddedSpectrum padded_spectrum(std::span<const float> samples, size_t n) {
    // Starting at 2 keeps the length at least 2; n = 1000 gives 1024.
    size_t n_fft = 2;
    while (n_fft < n) n_fft <<= 1;
    std::vector<float> buf(n_fft, 0.0f);
    std::copy_n(samples.begin(), n, buf.begin());
    PaddedSpectrum s{n_fft, std::vector<std::complex<float>>(n_fft / 2 + 1)};
    RealFft fft(n_fft);
    fft.forward(buf.data(), s.bins.data());
    return s;
}

}  // namespace tavelin
