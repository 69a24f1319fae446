/*
 * Finds how far up a 48 kHz signal's energy reaches and merges input below a cut frequency with
 * model output above it. detect_f_high reads at most 15 s through padded_spectrum and looks for
 * the 99 % point of the cumulative power. butter4 builds fourth-order Butterworth poles and zeros
 * and maps them through the bilinear transform; poly_from_roots expands them into coefficients.
 * filtfilt4 pads by odd reflection and runs filter4 forwards and then backwards, and bandwidth_sub
 * combines the two filtered signals.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "filters.hpp"
#include "padded_spectrum.hpp"

namespace tavelin {

namespace {

using cd = std::complex<double>;

constexpr double kRate = 48000.0;
constexpr size_t kMaxSamples = 720000;  // 15 s
constexpr size_t kMaxPad = 3072;
constexpr size_t kFadeSamples = 4800;  // 100 ms

// Fourth-order transposed direct form II from zero state, in place.
void filter4(const Filter4& f, std::vector<double>& v) {
    const auto& b = f.b;
    const auto& a = f.a;
    // State starts at zero on every call, so filtfilt4's padding absorbs the start-up transient.
    double z1 = 0.0, z2 = 0.0, z3 = 0.0, z4 = 0.0;
    for (double& x : v) {
        const double in = x;
        const double y = b[0] * in + z1;
        z1 = b[1] * in - a[1] * y + z2;
        z2 = b[2] * in - a[2] * y + z3;
        z3 = b[3] * in - a[3] * y + z4;
        z4 = b[4] * in - a[4] * y;
        x = y;
    }
}

}  // namespace

double detect_f_high(std::span<const float> samples) {
    const size_t n = std::min(samples.size(), kMaxSamples);
    // With no transform to take, a non-zero sample puts all energy at 0 Hz, which the clamp would
    // lift to 2,000 anyway; zero or no samples count as silence.
    if (n <= 1) {
        // A one-point transform is the sample itself: all energy sits in bin 0.
        const float x0 = n == 1 ? samples[0] : 0.0f;
        const float p = x0 * x0;
        return p > 0.0f ? 2000.0 : 8000.0;
    }
    const auto [n_fft, bins] = padded_spectrum(samples, n);

    std::vector<float> power(bins.size());
    double total = 0.0;
    for (size_t k = 0; k < bins.size(); ++k) {
        const float re = bins[k].real();
        const float im = bins[k].imag();
        power[k] = re * re + im * im;
        total += power[k];
    }
    // The negated test also sends a NaN total to the silence answer.
    if (!(total > 0.0)) return 8000.0;

    const double threshold = 0.99 * total;
    double running = 0.0;
    size_t k = 0;
    for (; k < power.size(); ++k) {
        running += power[k];
        if (running >= threshold) break;
    }
    // A bin index maps to k * 48000 / n_fft Hz, e.g. k = 512 of n_fft = 4096 gives 6,000 Hz.
    const double f = static_cast<double>(k) * kRate / static_cast<double>(n_fft);
    return std::clamp(f, 2000.0, 20000.0);
}

// Each root multiplies the polynomial by (x - r), keeping highest power first; e.g. roots {1, 2}
// give {1, -3, 2}, so out = {g, -3g, 2g, 0, 0}.
std::array<double, 5> poly_from_roots(std::span<const std::complex<double>> roots, double g) {
    std::vector<cd> c{1.0};
    for (const cd& r : roots) {
        std::vector<cd> next(c.size() + 1);
        next[0] = c[0];
        for (size_t i = 1; i < c.size(); ++i) next[i] = c[i] - r * c[i - 1];
        next[c.size()] = -r * c[c.size() - 1];
        c = std::move(next);
    }
    std::array<double, 5> out{};
    // butter4 passes conjugate pairs or real roots, so only the real parts matter.
    for (size_t i = 0; i < out.size() && i < c.size(); ++i) out[i] = c[i].real() * g;
    return out;
}

Filter4 butter4(double wn, bool high_pass) {
    // Analog Butterworth prototype poles, then prewarp and bilinear transform with 2*fs = 4.
    const std::array<cd, 4> proto{
        -std::exp(cd(0.0, std::numbers::pi * -3.0 / 8.0)),
        -std::exp(cd(0.0, std::numbers::pi * -1.0 / 8.0)),
        -std::exp(cd(0.0, std::numbers::pi * 1.0 / 8.0)),
        -std::exp(cd(0.0, std::numbers::pi * 3.0 / 8.0)),
    };
    // Prewarping with a sampling rate of 2, where 2*fs = 4: wn = 0.5 (12 kHz) gives w = 4.
    const double w = 4.0 * std::tan(std::numbers::pi * wn / 2.0);

    std::vector<cd> zeros;
    std::array<cd, 4> poles;
    double gain;
    // Low-pass to high-pass maps each pole p to w / p and adds four zeros at the origin.
    if (high_pass) {
        cd prod = 1.0;
        for (size_t m = 0; m < 4; ++m) {
            poles[m] = w / proto[m];
            prod *= -proto[m];
        }
        zeros.assign(4, cd(0.0, 0.0));
        gain = (1.0 / prod).real();
    } else {
        for (size_t m = 0; m < 4; ++m) poles[m] = proto[m] * w;
        gain = w * w * w * w;
    }

    // Evaluates the analog gain at s = 4 so the digital filter keeps the prototype's gain.
    cd num = 1.0, den = 1.0;
    for (const cd& z : zeros) num *= 4.0 - z;
    for (const cd& p : poles) den *= 4.0 - p;
    const double digital_gain = gain * (num / den).real();

    std::array<cd, 4> dz;
    std::array<cd, 4> dp;
    for (size_t i = 0; i < 4; ++i) {
        // The low-pass has no finite zeros; those at infinity land at z = -1.
        dz[i] = i < zeros.size() ? (4.0 + zeros[i]) / (4.0 - zeros[i]) : cd(-1.0, 0.0);
        dp[i] = (4.0 + poles[i]) / (4.0 - poles[i]);
    }
    return Filter4{poly_from_roots(dz, digital_gain), poly_from_roots(dp, 1.0)};
}

std::vector<float> filtfilt4(const Filter4& f, std::span<const float> x) {
    const size_t n = x.size();
    if (n <= 1) return std::vector<float>(x.begin(), x.end());
    // Capped at n - 1 because the reflection reads x[1..pad].
    const size_t pad = std::min(n - 1, kMaxPad);

    // Odd reflection about both end samples keeps the filters' start-up transients out of the signal.
    std::vector<double> ext;
    ext.reserve(n + 2 * pad);
    const double first = x[0];
    const double last = x[n - 1];
    // For x = [1, 2, 3] with pad = 2, ext becomes [-1, 0, 1, 2, 3, 4, 5].
    for (size_t i = pad; i >= 1; --i) ext.push_back(2.0 * first - x[i]);
    for (float v : x) ext.push_back(v);
    for (size_t i = 1; i <= pad; ++i) ext.push_back(2.0 * last - x[n - 1 - i]);

    filter4(f, ext);
    // The backward pass cancels the forward pass's phase shift, squaring the magnitude response.
    std::reverse(ext.begin(), ext.end());
    filter4(f, ext);
    std::reverse(ext.begin(), ext.end());

    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(ext[pad + i]);
    return out;
}

std::vector<float> bandwidth_sub(std::span<const float> input, std::span<const float> model, bool first_window,
                                 double f_cut_hz) {
    const size_t n = std::min(input.size(), model.size());
    // The clamp keeps the cut within 240..23,760 Hz and tan finite; 8,000 Hz gives wn = 1/3.
    const double wn = std::clamp(f_cut_hz / 24000.0, 0.01, 0.99);
    const Filter4 low = butter4(wn, false);
    const Filter4 high = butter4(wn, true);
    const std::vector<float> lo = filtfilt4(low, input.first(n));
    const std::vector<float> hi = filtfilt4(high, model.first(n));

    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = lo[i] + hi[i];

    if (first_window) {
        // Fade in from the untouched input so the stream does not start with a filter edge.
        const size_t m = std::min(n, kFadeSamples);
        for (size_t i = 0; i < m; ++i) {
            // Weight rises linearly from 0 to (m - 1) / m; later samples are the merged output
            // alone.
            const float t = static_cast<float>(i) / static_cast<float>(m);
            out[i] = (1.0f - t) * input[i] + t * out[i];
        }
    }
    return out;
}

}  // namespace tavelin
