/*
 * Implements the per-frame spectral steps on flat, row-major buffers: viewing float pairs as
 * complex values, per-band ERB gains, the multi-frame deep filter, a post filter for weak bins and
 * a linear mix with the noisy spectrum. Each step works in place on the enhanced spectrum and
 * keeps no state between calls, so the caller sets their order. The deep filter returns errors for
 * inconsistent shapes, while the gain, post-filter and mix steps stay within the lengths they are
 * given.
 */
#include "df_ops.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace tavelin {

namespace {

std::string shape_text(std::size_t a, std::size_t b) {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
}

}  // namespace

Result<std::span<std::complex<float>>> as_arrayview_complex(std::span<float> data, std::size_t rows, std::size_t cols) {
    // Halving uses integer division, so an odd trailing float is ignored: 7 floats hold 3 complex
    // values, and a 1x3 view succeeds. The cast relies on std::complex<float> having the layout of
    // float[2].
    if (data.size() / 2 < rows * cols) {
        return Error("cannot view " + std::to_string(data.size()) + " floats as complex " + shape_text(rows, cols));
    }
    return std::span<std::complex<float>>(reinterpret_cast<std::complex<float>*>(data.data()), rows * cols);
}

Result<std::span<const std::complex<float>>> as_arrayview_complex(std::span<const float> data, std::size_t rows,
                                                                  std::size_t cols) {
    if (data.size() / 2 < rows * cols) {
        return Error("cannot view " + std::to_string(data.size()) + " floats as complex " + shape_text(rows, cols));
    }
    return std::span<const std::complex<float>>(reinterpret_cast<const std::complex<float>*>(data.data()), rows * cols);
}

void apply_band_gains(std::span<std::complex<float>> spectrum, std::size_t channels, std::span<const float> mask,
                      std::size_t mask_rows, std::span<const std::size_t> erb_widths) {
    // Returning here also keeps the two divisions below from dividing by zero.
    if (channels == 0 || mask_rows == 0) return;
    const std::size_t bins = spectrum.size() / channels;
    const std::size_t nb_erb = mask.size() / mask_rows;
    for (std::size_t c = 0; c < channels; ++c) {
        // With a single shared row (mask_rows 1, channels 2), both channels read row 0. With one
        // row per channel, channel c reads row c.
        const float* gains = mask.data() + (mask_rows < channels ? 0 : c) * nb_erb;
        std::complex<float>* row = spectrum.data() + c * bins;
        std::size_t bin = 0;
        // Bands are laid end to end from bin 0: widths 2 and 3 cover bins 0-1 and 2-4. The loop
        // stops once the widths run out, nb_erb gains are used, or the bins are filled, and the
        // last band is cut at bins.
        for (std::size_t b = 0; b < erb_widths.size() && b < nb_erb && bin < bins; ++b) {
            const std::size_t end = std::min(bin + erb_widths[b], bins);
            for (; bin < end; ++bin) row[bin] *= gains[b];
        }
    }
}

Result<void> df(const std::deque<Spectrum>& history, std::span<const float> coefficients, std::size_t nb_df,
                std::size_t df_order, std::size_t bins, std::span<std::complex<float>> spectrum) {
    if (history.empty()) return Error("deep filter: empty spectrum history");
    if (bins == 0 || nb_df > bins) {
        return Error("deep filter: " + std::to_string(nb_df) + " deep-filter bins exceed " + std::to_string(bins) +
                     " bins");
    }
    // The channel count comes from the newest spectrum; older ones are checked against it inside
    // the tap loop.
    const std::size_t channels = history.back().size() / bins;
    if (spectrum.size() != channels * bins) {
        return Error("deep filter: spectrum of " + std::to_string(spectrum.size()) +
                     " values does not have the shape " + shape_text(channels, bins));
    }
    const std::size_t expected = channels * nb_df * df_order;
    if (coefficients.size() != 2 * expected) {
        return Error("deep filter: coefficients of " + std::to_string(coefficients.size()) +
                     " floats do not have the shape [" + std::to_string(channels) + ", " + std::to_string(nb_df) +
                     ", " + std::to_string(df_order) + "] complex");
    }
    const auto* w = reinterpret_cast<const std::complex<float>*>(coefficients.data());

    // The deep-filter bins are cleared first because the sum accumulates into them; bins from
    // nb_df upward keep their values.
    for (std::size_t c = 0; c < channels; ++c) {
        std::fill_n(spectrum.begin() + static_cast<std::ptrdiff_t>(c * bins), nb_df, std::complex<float>{});
    }
    // Tap i pairs with history[i], oldest first. With a 5-frame history and df_order 3, only the
    // three oldest frames are used.
    const std::size_t taps = std::min(history.size(), df_order);
    for (std::size_t i = 0; i < taps; ++i) {
        const Spectrum& x = history[i];
        if (x.size() != channels * bins) {
            return Error("deep filter: history spectrum of " + std::to_string(x.size()) +
                         " values does not have the shape " + shape_text(channels, bins));
        }
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < nb_df; ++f) {
                const std::complex<float> a = x[c * bins + f];
                const std::complex<float> b = w[(c * nb_df + f) * df_order + i];
                // Written out: std::complex's operator* adds NaN/inf recovery this path never needs.
                spectrum[c * bins + f] += std::complex<float>(a.real() * b.real() - a.imag() * b.imag(),
                                                              a.imag() * b.real() + a.real() * b.imag());
            }
        }
    }
    return ok();
}

void post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced, float beta) {
    constexpr float kEps = 1e-12f;
    // Rounds the length down to a multiple of 4: 481 bins give 480, leaving the last bin
    // unfiltered.
    const std::size_t n = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    for (std::size_t k = 0; k < n; ++k) {
        const std::complex<float> e = enhanced[k];
        const std::complex<float> x = noisy[k];
        // g is the magnitude ratio enhanced/noisy, clamped to [1e-12, 1]. The epsilon keeps a zero
        // noisy bin from dividing by zero.
        float g = std::hypot(e.real(), e.imag()) / (std::hypot(x.real(), x.imag()) + kEps);
        g = std::clamp(g, kEps, 1.0f);
        const float g_sin = g * std::sin(std::numbers::pi_v<float> * g * 0.5f);
        const float ratio = g / g_sin;
        // The final scale pf/g equals (1+beta)/(1+beta/sin²(pi*g/2)). g = 1 keeps the bin, while g
        // = 0.5 with beta = 0.02 gives 1.02/1.04 ≈ 0.98, so weaker bins are pushed down further.
        const float pf = (1.0f + beta) * g / (1.0f + beta * ratio * ratio);
        enhanced[k] = e * (pf / g);
    }
}

void mix_noisy(std::span<std::complex<float>> enhanced, std::span<const std::complex<float>> noisy, float lambda) {
    const std::size_t n = std::min(noisy.size(), enhanced.size());
    // lambda 0 keeps the enhanced bin and 1 restores the noisy bin; a 6 dB limit gives a lambda of
    // about 0.5.
    for (std::size_t k = 0; k < n; ++k) enhanced[k] = enhanced[k] * (1.0f - lambda) + noisy[k] * lambda;
}

}  // namespace tavelin
