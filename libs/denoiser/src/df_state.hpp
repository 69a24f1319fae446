// Per-channel signal processing of the DeepFilterNet3 denoiser: STFT analysis and overlap-add
// synthesis with a Vorbis window, the ERB band layout, and the running normalisation of the
// network input features. All arithmetic is f32.
//
// Spectra are plain complex arrays of `bins()` values (std::complex<float> is laid out as a
// (real, imaginary) float pair, so a float tensor [..., bins, 2] can be viewed as one).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "tavelin/error.hpp"
#include "tavelin/fft.hpp"

namespace tavelin {

// Smoothing factor of the feature normalisation for a time constant of `tau` seconds, rounded to
// the fewest decimals (at least 3) that keep it below 1. Example: (48000, 480, 1.0) -> 0.99.
float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau);

// Bins per ERB band, in frequency order, summing to fft_size / 2 + 1.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs);

// Vorbis power-complementary window of length n.
std::vector<float> vorbis_window(std::size_t n);

class DFState {
public:
    // Fails when 2 * hop_size > fft_size, hop_size is 0, fft_size is odd, or nb_bands is 0.
    static Result<DFState> create(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_bands,
                                  std::size_t min_nb_freqs);

    // Sets the initial normalisation states: a ramp from -60 to -90 dB over the ERB bands and from
    // 0.001 down to 0.0001 over the first nb_df bins. Call once, right after create().
    void init_norm_states(std::size_t nb_df);

    // input: hop_size() samples; output: bins() complex values. Advances the analysis memory.
    void analyse_frame(std::span<const float> input, std::span<std::complex<float>> output);
    // input: bins() complex values; output: hop_size() samples. Advances the synthesis memory.
    void synthesise_frame(std::span<const std::complex<float>> input, std::span<float> output);

    // One value per ERB band (as many as both the mean state and `output` hold); updates the
    // mean-normalisation state with factor alpha.
    void erb_features(std::span<const std::complex<float>> spectrum, float alpha, std::span<float> output);
    // The first output.size() bins, divided by the square root of the running unit-normalisation
    // magnitude (as many as both the state and `output` hold). Fails when output.size() exceeds
    // the spectrum's bin count.
    Result<void> complex_features(std::span<const std::complex<float>> spectrum, float alpha,
                                  std::span<std::complex<float>> output);

    std::size_t sample_rate() const { return sr_; }
    std::size_t hop_size() const { return hop_; }
    std::size_t fft_size() const { return fft_size_; }
    std::size_t bins() const { return fft_size_ / 2 + 1; }
    float window_scale() const { return window_scale_; }
    const std::vector<float>& window() const { return window_; }
    const std::vector<std::size_t>& erb_widths() const { return erb_widths_; }
    const std::vector<float>& mean_norm_state() const { return mean_norm_; }
    const std::vector<float>& unit_norm_state() const { return unit_norm_; }

private:
    DFState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::vector<std::size_t> erb_widths);

    std::size_t sr_;
    std::size_t fft_size_;
    std::size_t hop_;
    RealFft fft_;
    std::vector<float> window_;
    float window_scale_;
    std::vector<std::size_t> erb_widths_;
    std::vector<float> analysis_mem_;   // fft_size - hop_size
    std::vector<float> synthesis_mem_;  // fft_size - hop_size
    std::vector<float> mean_norm_;      // per ERB band
    std::vector<float> unit_norm_;      // per deep-filter bin
    // Per-frame scratch, allocated once.
    std::vector<float> time_buf_;                // fft_size
    std::vector<std::complex<float>> spec_buf_;  // bins (the inverse transform's input copy)
};

}  // namespace tavelin
