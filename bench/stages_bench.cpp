// Cost of the network stages' own arithmetic per 4-second window (features, STFT, band merge,
// decimation), and of whole windows with the tiny generated networks in a models folder given as
// the first argument (bench/stages.sh makes one). Printed as milliseconds per window and as a
// real-time factor (processing time / audio time; a window hop is 3 s of new audio).
#include <chrono>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "dsp.hpp"
#include "filters.hpp"
#include "mf2.hpp"
#include "vae.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kWindow = 192000;
constexpr double kHopSeconds = 3.0;

std::vector<float> noise(size_t n, float amp) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Best of `runs` timings of `fn`, in seconds.
double best_of(int runs, const std::function<void()>& fn) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void report(const char* name, double seconds) {
    std::printf("%-40s %9.2f ms/window   RTF %.4f\n", name, seconds * 1e3, seconds / kHopSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavelin;
#ifdef __GLIBC__
    // Keep freed window buffers in the heap, as in a long run, so that the figures show arithmetic
    // rather than the kernel handing out fresh pages to a bench that frees everything each time.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
    const int runs = 5;
    const std::vector<float> x = noise(kWindow, 0.3f);
    std::vector<float> pcm(kWindow);
    for (size_t i = 0; i < kWindow; ++i) pcm[i] = x[i] * 32768.0f;
    volatile float sink = 0;

    std::printf("stage arithmetic per 4 s window (RTF against the 3 s each window adds)\n");
    auto studio = SeFeatures::studio();
    report("studio log-mel + deltas (496 frames)", best_of(runs, [&] { sink = studio.fbanks(pcm)[0]; }));
    SeStft stft;
    report("studio STFT analysis + synthesis", best_of(runs, [&] {
               Spec s = stft.analyse(pcm);
               sink = stft.synthesise(s, kWindow)[0];
           }));
    auto bandwidth = SeFeatures::bandwidth();
    report("bandwidth log-mel (750 frames)", best_of(runs, [&] { sink = bandwidth.sr_log_mel(x)[0]; }));
    {
        const std::vector<float> head = noise(720000, 0.3f);
        const double s = best_of(runs, [&] { sink = static_cast<float>(detect_f_high(head)); });
        std::printf("%-40s %9.2f ms, once a stream (15 s head)\n", "bandwidth detect_f_high", s * 1e3);
    }
    const auto generated = noise(kWindow, 0.1f);
    report("band merge of one 3 s chunk", best_of(runs, [&] {
               sink = bandwidth_sub(std::span(x).first(144000), std::span(generated).first(144000), false, 4000.0)[0];
           }));
    const auto taps = Upsampler::design_taps();
    report("codec decimation to 16 kHz", best_of(runs, [&] { sink = Upsampler::decimate(x, taps)[0]; }));

    if (argc < 2) {
        std::printf("(no models folder given: whole-window timings skipped)\n");
        return 0;
    }
    const std::filesystem::path dir = argv[1];
    std::printf("\nwhole windows with the generated stand-in networks in %s\n", dir.c_str());
    auto se = SeEnhancer::load(dir);
    auto sr = SrEnhancer::load(dir);
    auto up = Upsampler::load(dir);
    if (!se || !sr || !up) {
        std::fprintf(stderr, "cannot load the networks: %s\n",
                     (!se   ? se.error()
                      : !sr ? sr.error()
                            : up.error())
                         .to_string()
                         .c_str());
        return 1;
    }
    report("SeEnhancer::process_window", best_of(runs, [&] { sink = (*se)->process_window(x).value()[0]; }));
    report("SrEnhancer::process_window", best_of(runs, [&] { sink = (*sr)->process_window(x).value()[0]; }));
    report("Upsampler::process_window", best_of(runs, [&] { sink = (*up)->process_window(x).value()[0]; }));

    // A minute of audio streamed through each stage in 24,000-sample blocks.
    const std::vector<float> minute = noise(48000 * 60, 0.3f);
    auto stream = [&](Stage& stage, auto reset) {
        return best_of(2, [&] {
            reset();
            std::vector<float> out;
            out.reserve(minute.size());
            for (size_t i = 0; i < minute.size(); i += 24000)
                (void)stage.push(std::span(minute).subspan(i, 24000), out);
            (void)stage.finish(out);
            sink = out.back();
        });
    };
    std::printf("\none minute streamed in 24,000-sample blocks (RTF = time / 60 s)\n");
    std::printf("%-40s RTF %.4f\n", "studio", stream(**se, [&] { (*se)->reset(); }) / 60.0);
    std::printf("%-40s RTF %.4f\n", "bandwidth", stream(**sr, [&] { (*sr)->reset(); }) / 60.0);
    std::printf("%-40s RTF %.4f\n", "codec", stream(**up, [&] { (*up)->reset(); }) / 60.0);
    (void)sink;
    return 0;
}
