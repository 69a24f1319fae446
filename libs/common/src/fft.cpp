/*
 * A real-input FFT over kissfft: the constructor allocates a forward and an inverse plan of length
 * n, held in a Plans struct that frees both, and forward and inverse pass the caller's buffers
 * straight to kissfft.
 */
#include "tavelin/fft.hpp"

#include <cassert>
#include <kissfft/kiss_fftr.h>

namespace tavelin {

// The casts in forward and inverse treat arrays of std::complex<float> as arrays of kiss_fft_cpx,
// so the two types must match in size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

struct RealFft::Plans {
    kiss_fftr_cfg fwd = nullptr;
    kiss_fftr_cfg inv = nullptr;
    ~Plans() {
        kiss_fftr_free(fwd);
        kiss_fftr_free(inv);
    }
};

RealFft::RealFft(size_t n) : n_(n), plans_(std::make_unique<Plans>()) {
    assert(n > 0 && n % 2 == 0);
    plans_->fwd = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    plans_->inv = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(const float* in, std::complex<float>* out) {
    kiss_fftr(plans_->fwd, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void RealFft::inverse(const std::complex<float>* in, float* out) {
    kiss_fftri(plans_->inv, reinterpret_cast<const kiss_fft_cpx*>(in), out);
}

}  // namespace tavelin
