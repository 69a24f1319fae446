// The per-frame steps that turn the DeepFilterNet3 network outputs into an enhanced spectrum:
// ERB band gains, the deep filter, the post filter and the attenuation-limit mix.
//
// Layouts (all row-major, complex values are std::complex<float> = a (real, imaginary) f32 pair):
//   spectrum      [channels][bins]             complex, channels * bins values
//   mask          [rows][nb_erb]               f32 gains, rows = 1 or channels
//   coefficients  [channels][nb_df][df_order]  complex, i.e. 2 * channels * nb_df * df_order floats
#pragma once

#include <complex>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

// One frame's spectrum of all channels, [channels][bins].
using Spectrum = std::vector<std::complex<float>>;

// Views `rows * cols` (real, imaginary) float pairs as complex values. Fails when `data` holds
// fewer than 2 * rows * cols floats. The view covers exactly rows * cols values.
Result<std::span<std::complex<float>>> as_arrayview_complex(std::span<float> data, std::size_t rows, std::size_t cols);
Result<std::span<const std::complex<float>>> as_arrayview_complex(std::span<const float> data, std::size_t rows,
                                                                  std::size_t cols);

// Multiplies every bin of ERB band b by gain b, in place. Channel c uses mask row c, or row 0 when
// the mask has fewer rows than there are channels. Bands beyond the mask's nb_erb keep their bins.
void apply_band_gains(std::span<std::complex<float>> spectrum, std::size_t channels, std::span<const float> mask,
                      std::size_t mask_rows, std::span<const std::size_t> erb_widths);

// Deep filter. Zeroes bins 0 .. nb_df-1 of `spectrum` and replaces them by the complex filter
// sum over i of history[i][c][f] * W[c][f][i], pairing the oldest history spectra with taps
// 0, 1, ... (stopping at the shorter of history and df_order). Higher bins are left as they are.
// The channel count is taken from the newest history spectrum (its size / bins). Fails when
// `coefficients` does not hold exactly channels * nb_df * df_order complex values, or when
// `spectrum` or a history spectrum does not hold channels * bins values, or nb_df > bins.
Result<void> df(const std::deque<Spectrum>& history, std::span<const float> coefficients, std::size_t nb_df,
                std::size_t df_order, std::size_t bins, std::span<std::complex<float>> spectrum);

// Extra suppression of weak bins, in place on `enhanced`, over the first
// 4 * floor(min(len) / 4) bins; the remainder is left unchanged. beta = 0 changes nothing.
void post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced, float beta);

// enhanced = enhanced * (1 - lambda) + noisy * lambda, bin by bin over the common length.
void mix_noisy(std::span<std::complex<float>> enhanced, std::span<const std::complex<float>> noisy, float lambda);

}  // namespace tavelin
