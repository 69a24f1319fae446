// Throughput of the per-sample filters (hum notches, limiter) and the bandwidth tools, as
// nanoseconds per sample and as a multiple of real time at 48 kHz.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "filters.hpp"
#include "loudness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed gives the same input on every run.
std::vector<float> noise(size_t n, float amp) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// For example, 2,880,000 samples in 0.1 s print 34.72 ns/sample and 600x real time.
void report(const char* name, size_t samples, Clock::duration elapsed) {
    const double s = std::chrono::duration<double>(elapsed).count();
    std::printf("%-28s %8.2f ns/sample  %8.0fx real time\n", name, s * 1e9 / samples, samples / 48000.0 / s);
}

}  // namespace

int main() {
    const size_t n = 48000 * 60;  // one minute
    const std::vector<float> input = noise(n, 1.5f);

    {
        // The copy is taken because Dehum::process changes its span in place.
        std::vector<float> x = input;
        tavelin::Dehum dehum(50.0);
        const auto t0 = Clock::now();
        for (size_t i = 0; i < n; i += 24000) dehum.process(std::span<float>(x).subspan(i, 24000));
        report("Dehum::process", n, Clock::now() - t0);
    }
    {
        tavelin::Limiter limiter;
        std::vector<float> out;
        // Reserving up front keeps reallocation of out out of the timed loop.
        out.reserve(n + 240);
        const auto t0 = Clock::now();
        for (float v : input) limiter.step(v, out);
        limiter.flush(out);
        report("Limiter::step", n, Clock::now() - t0);
    }
    {
        const auto t0 = Clock::now();
        // The volatile result keeps the call's value in use. The figure is counted over 480,000
        // samples, not n.
        volatile auto f = tavelin::detect_hum(input);
        (void)f;
        report("detect_hum (10 s)", 480000, Clock::now() - t0);
    }
    {
        const auto t0 = Clock::now();
        volatile double f = tavelin::detect_f_high(input);
        (void)f;
        report("detect_f_high (15 s)", 720000, Clock::now() - t0);
    }
    {
        // The window is the first 192,000 samples (4 s at 48 kHz). Only the first of the 20
        // repetitions passes true as the third argument.
        const std::span<const float> win(input.data(), 192000);
        const auto t0 = Clock::now();
        const int reps = 20;
        for (int r = 0; r < reps; ++r) {
            volatile float s = tavelin::bandwidth_sub(win, win, r == 0, 6000.0)[0];
            (void)s;
        }
        report("bandwidth_sub (4 s window)", 192000 * reps, Clock::now() - t0);
    }
    return 0;
}
