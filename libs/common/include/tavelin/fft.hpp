// Real FFT of a fixed even length, unnormalised in both directions.
// forward: N real samples -> N/2 + 1 complex bins.
// inverse: N/2 + 1 bins -> N real samples (scaled by N relative to the input of forward);
//          the imaginary parts of the first and last bin are ignored.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace tavelin {

class RealFft {
public:
    explicit RealFft(size_t n);  // n must be even and > 0
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    size_t size() const { return n_; }
    size_t bins() const { return n_ / 2 + 1; }

    // Not thread-safe: a plan owns scratch space.
    void forward(const float* in, std::complex<float>* out);
    void inverse(const std::complex<float>* in, float* out);

private:
    struct Plans;
    size_t n_;
    std::unique_ptr<Plans> plans_;
};

}  // namespace tavelin
