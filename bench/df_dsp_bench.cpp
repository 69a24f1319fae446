// Per-frame cost of the denoiser's signal processing around the networks (48 kHz, FFT 960,
// hop 480, 32 ERB bands, 96 deep-filter bins, order 5): analysis, both feature sets, band gains,
// deep filter, mix and synthesis. Prints microseconds per frame and the real-time factor.
#include <chrono>
#include <complex>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

#include "df_ops.hpp"
#include "df_state.hpp"

// kBins 481 is 960/2+1 FFT bins. The loop cycles over 64 hops of noise and runs the whole
// per-frame chain 20,000 times.
int main() {
    using namespace tavelin;
    constexpr std::size_t kHop = 480, kBins = 481, kErb = 32, kDf = 96, kOrder = 5, kFrames = 20000;
    auto created = DFState::create(48000, 960, kHop, kErb, 2);
    if (!created.ok()) return 1;
    DFState state = std::move(created).value();
    state.init_norm_states(kDf);

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> input(kHop * 64);
    for (auto& v : input) v = noise(rng);
    std::vector<float> mask(kErb, 0.5f), coefs(2 * kDf * kOrder, 0.1f), erb(kErb), out(kHop);
    std::vector<std::complex<float>> cplx(kDf);
    Spectrum spectrum(kBins);
    // history holds the last kOrder spectra, oldest first. Each frame drops the front and appends
    // the current spectrum, so df sees it together with the four before it.
    std::deque<Spectrum> history(kOrder, Spectrum(kBins));

    const auto start = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f < kFrames; ++f) {
        // (f % 64) * kHop walks the 64 hops of input: frame 64 starts again at hop 0.
        state.analyse_frame(std::span(input).subspan((f % 64) * kHop, kHop), spectrum);
        history.pop_front();
        history.push_back(spectrum);
        state.erb_features(spectrum, 0.99f, erb);
        if (!state.complex_features(spectrum, 0.99f, cplx).ok()) return 1;
        apply_band_gains(spectrum, 1, mask, 1, state.erb_widths());
        if (!df(history, coefs, kDf, kOrder, kBins, spectrum).ok()) return 1;
        mix_noisy(spectrum, history.back(), 0.25f);
        state.synthesise_frame(spectrum, out);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_frame_us = seconds / kFrames * 1e6;
    // A frame is 10 ms, or 10,000 us, so the RTF is microseconds divided by 1e4: for example 50 us
    // gives 0.005.
    std::printf("denoiser DSP: %.2f us per frame, RTF %.5f (frame = %.1f ms of audio)\n", per_frame_us,
                per_frame_us / 1e4, 10.0);
    // The exit status depends on the last frame's output, so the loop's work is used. It is 2 only
    // for that exact value.
    return out[0] == 12345.0f ? 2 : 0;
}
