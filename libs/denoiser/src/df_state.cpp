/*
 * Converts audio to spectra and back one hop at a time and derives the normalised features fed to
 * the network. DFState::create checks the sizes and builds the window, the band layout and zeroed
 * overlap memories. init_norm_states must then seed the normalisation states, since the feature
 * methods fill only as many values as those states hold. Both frame methods keep sliding memories,
 * so frames must come in stream order.
 */
#include "df_state.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>

namespace tavelin {

namespace {

// The ERB scale: erb(f) = 9.265 * ln(1 + f / (24.7 * 9.265)).
constexpr float kErbA = 9.265f;
// The product 24.7 * 9.265 from the formula above.
constexpr float kErbB = 228.84552f;

}  // namespace

float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau) {
    const float a = std::exp(-static_cast<float>(hop_size) / static_cast<float>(sr) / tau);
    // Fewest decimals (from 3 to 9) that keep the factor below 1. Every f32 below 1 is already
    // below 1 after nine, so only a factor >= 1 (a non-positive or infinite tau, which the
    // configuration read refuses) gets past the loop and is returned as it is.
    std::int64_t power = 1000;
    // Example: tau = 100 s at 48 kHz with hop 480 gives about 0.9999; three decimals round it to
    // 1.000, which is refused, so four decimals give 0.9999.
    for (int p = 3; p <= 9; ++p, power *= 10) {
        const float scale = static_cast<float>(power);
        const float r = std::round(a * scale) / scale;
        if (r < 1.0f) return r;
    }
    return a;
}

// Splits the ERB scale up to Nyquist into nb_bands equal steps and maps each step's upper edge
// back to a bin. Any band narrower than min_nb_freqs is widened, and the extra bins come from the
// bands after it.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs) {
    if (nb_bands == 0 || fft_size == 0) return {};
    const float nyquist = static_cast<float>(sr / 2);
    const float top = kErbA * std::log(1.0f + nyquist / kErbB);
    const float step = top / static_cast<float>(nb_bands);
    const float bin_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    const auto min_freqs = static_cast<std::int32_t>(min_nb_freqs);

    std::vector<std::size_t> widths(nb_bands);
    std::int32_t prev = 0;
    std::int32_t over = 0;
    for (std::size_t i = 1; i <= nb_bands; ++i) {
        const float f = (std::exp((step * static_cast<float>(i) + 0.0f) / kErbA) - 1.0f) * kErbB;
        const auto edge = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::round(f / bin_width)));
        // over counts how far earlier bands ran past prev by being widened. Example with
        // min_nb_freqs 2 and edges 1, 2, 4: the widths become 2, 2, 2 with over 1, 2, 2.
        std::int32_t n = edge - prev - over;
        if (min_freqs > n) {
            over = min_freqs - n;
            n = min_freqs;
        } else {
            over = 0;
        }
        widths[i - 1] = static_cast<std::size_t>(n);
        prev = edge;
    }
    // The last band also takes the Nyquist bin and whatever keeps the total at the bin count.
    widths.back() += 1;
    const auto bins = static_cast<std::int64_t>(fft_size / 2 + 1);
    std::int64_t sum = 0;
    for (auto w : widths) sum += static_cast<std::int64_t>(w);
    // The last band absorbs any rounding or widening difference, so the widths sum to exactly
    // fft_size / 2 + 1.
    if (sum != bins) {
        widths.back() = static_cast<std::size_t>(static_cast<std::int64_t>(widths.back()) + (bins - sum));
    }
    return widths;
}

// For even n, sample i is sin(pi/2 * sin^2(pi * (i + 0.5) / n)), so samples half a window apart
// have squares that sum to 1.
std::vector<float> vorbis_window(std::size_t n) {
    std::vector<float> w(n);
    const double half = static_cast<double>(n / 2);
    const double pi_2 = std::numbers::pi / 2.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sin((static_cast<double>(i) + 0.5) * pi_2 / half);
        w[i] = static_cast<float>(std::sin(pi_2 * s * s));
    }
    return w;
}

Result<DFState> DFState::create(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs) {
    if (hop_size == 0) return Error("DFState: hop size must be greater than 0");
    // A hop over half the FFT would make the overlap memories shorter than one hop, and
    // synthesise_frame subtracts hop from the memory length in unsigned arithmetic.
    if (2 * hop_size > fft_size) {
        return Error("DFState: hop size " + std::to_string(hop_size) + " is more than half the FFT size " +
                     std::to_string(fft_size));
    }
    if (fft_size % 2 != 0) return Error("DFState: FFT size " + std::to_string(fft_size) + " is odd");
    if (nb_bands == 0) return Error("DFState: the number of ERB bands must be greater than 0");
    return DFState(sr, fft_size, hop_size, erb_band_widths(sr, fft_size, nb_bands, min_nb_freqs));
}

// window_scale_ is 2 * hop / fft_size^2, e.g. 1/960 for a 960-point FFT with hop 480. The zeroed
// memories make the first frames overlap silence.
DFState::DFState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::vector<std::size_t> erb_widths)
    : sr_(sr), fft_size_(fft_size), hop_(hop_size), fft_(fft_size), window_(vorbis_window(fft_size)),
      window_scale_(1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size))),
      erb_widths_(std::move(erb_widths)), analysis_mem_(fft_size - hop_size, 0.0f),
      synthesis_mem_(fft_size - hop_size, 0.0f), time_buf_(fft_size, 0.0f), spec_buf_(fft_size / 2 + 1) {}

void DFState::init_norm_states(std::size_t nb_df) {
    const std::size_t bands = erb_widths_.size();
    mean_norm_.resize(bands);
    // One band or one deep-filter bin would divide by zero; they start at the ramp's first value.
    const float mean_step = bands > 1 ? 30.0f / static_cast<float>(bands - 1) : 0.0f;
    // Example: 32 bands step by 30/31 dB, from -60 at band 0 to -90 at band 31.
    for (std::size_t b = 0; b < bands; ++b) mean_norm_[b] = -60.0f - static_cast<float>(b) * mean_step;
    unit_norm_.resize(nb_df);
    const float unit_step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.0f;
    for (std::size_t k = 0; k < nb_df; ++k) unit_norm_[k] = 0.001f - static_cast<float>(k) * unit_step;
}

// The frame is the fft_size - hop samples kept from earlier calls followed by the hop new ones; it
// is then windowed, transformed and scaled.
void DFState::analyse_frame(std::span<const float> input, std::span<std::complex<float>> output) {
    assert(input.size() >= hop_ && output.size() >= bins());
    const std::size_t n = fft_size_;
    const std::size_t hop = hop_;
    const std::size_t mem = n - hop;
    for (std::size_t i = 0; i < mem; ++i) time_buf_[i] = analysis_mem_[i] * window_[i];
    for (std::size_t j = 0; j < hop; ++j) time_buf_[mem + j] = input[j] * window_[mem + j];

    // When the memory length equals hop, the copy below replaces all of it, so the shift is
    // skipped.
    if (mem != hop) std::copy(analysis_mem_.begin() + hop, analysis_mem_.end(), analysis_mem_.begin());
    std::copy(input.begin(), input.begin() + hop, analysis_mem_.end() - hop);

    fft_.forward(time_buf_.data(), output.data());
    for (std::size_t k = 0; k < bins(); ++k) output[k] *= window_scale_;
}

void DFState::synthesise_frame(std::span<const std::complex<float>> input, std::span<float> output) {
    assert(input.size() >= bins() && output.size() >= hop_);
    const std::size_t n = fft_size_;
    const std::size_t hop = hop_;
    const std::size_t mem = n - hop;
    std::copy(input.begin(), input.begin() + bins(), spec_buf_.begin());
    fft_.inverse(spec_buf_.data(), time_buf_.data());
    for (std::size_t i = 0; i < n; ++i) time_buf_[i] *= window_[i];

    for (std::size_t j = 0; j < hop; ++j) output[j] = time_buf_[j] + synthesis_mem_[j];

    if (mem != hop) std::copy(synthesis_mem_.begin() + hop, synthesis_mem_.end(), synthesis_mem_.begin());
    for (std::size_t k = 0; k < mem - hop; ++k) synthesis_mem_[k] += time_buf_[hop + k];
    // The last hop positions are covered by no earlier frame, so they are overwritten rather than
    // added to. With mem == hop only this step runs.
    for (std::size_t j = 0; j < hop; ++j) synthesis_mem_[mem - hop + j] = time_buf_[n - hop + j];
}

// Band power is the mean of |X|^2 over the band's bins, in dB with a 1e-10 floor. The running mean
// moves toward it with weight 1 - alpha, and the output is the distance from the updated mean
// divided by 40. Example: silence (-100 dB) with alpha 0.99 and mean -60 gives mean -60.4 and
// output -0.99.
void DFState::erb_features(std::span<const std::complex<float>> spectrum, float alpha, std::span<float> output) {
    const std::size_t count = std::min({erb_widths_.size(), mean_norm_.size(), output.size()});
    std::size_t bin = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t width = erb_widths_[b];
        // Bins past the spectrum's end add nothing, yet the power is still divided by the full
        // width.
        const std::size_t end = std::min(bin + width, spectrum.size());
        float power = 0.0f;
        if (width > 0) {
            const float k = 1.0f / static_cast<float>(width);
            for (std::size_t i = bin; i < end; ++i) power += std::norm(spectrum[i]) * k;
        }
        bin += width;
        const float e = 10.0f * std::log10(power + 1e-10f);
        mean_norm_[b] = e * (1.0f - alpha) + mean_norm_[b] * alpha;
        output[b] = (e - mean_norm_[b]) / 40.0f;
    }
}

// Each kept bin's magnitude updates its running mean with weight 1 - alpha, and the bin is then
// divided by the square root of that mean.
Result<void> DFState::complex_features(std::span<const std::complex<float>> spectrum, float alpha,
                                       std::span<std::complex<float>> output) {
    if (output.size() > spectrum.size()) {
        return Error("DFState: " + std::to_string(output.size()) + " deep-filter bins requested from a spectrum of " +
                     std::to_string(spectrum.size()) + " bins");
    }
    const std::size_t count = std::min(unit_norm_.size(), output.size());
    for (std::size_t k = 0; k < count; ++k) {
        const std::complex<float> x = spectrum[k];
        unit_norm_[k] = std::hypot(x.real(), x.imag()) * (1.0f - alpha) + unit_norm_[k] * alpha;
        // Example: a silent bin with state 0.001 and alpha 0.99 moves the state to 0.00099, so d
        // is about 0.0315.
        const float d = std::sqrt(unit_norm_[k]);
        output[k] = {x.real() / d, x.imag() / d};
    }
    return ok();
}

}  // namespace tavelin
