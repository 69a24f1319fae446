// DeepFilterNet3 denoiser figures on noisy speech: real-time factor of the stage alone and of a
// full "denoise 100 + dehum + loudness -16" job on a 10-minute file, with ONNX Runtime on one
// thread and on all cores; time and heap allocations per frame; peak RSS for two lengths.
//   denoiser_bench                  all figures
//   denoiser_bench --rss IN OUT     one full job in this process; prints its peak RSS in KiB
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "dfn.hpp"
#include "fixtures.hpp"
#include "streaming/streaming_session.hpp"
#include "tavelin/df_runtime.hpp"
#include "tavelin/engine.hpp"

// Counts heap allocations made through operator new (this program and the libraries it loads).
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace tavelin;
using namespace tavelin::test;

namespace {

constexpr double kRate = 48000.0;

const char* kText =
    "Good evening and welcome to the programme. Tonight we talk about the old mill by the river, "
    "the people who kept it running for a hundred years, and what the town plans to do with it now.";

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds used by this process's threads so far (user + system); less sensitive than wall
// time to whatever else the machine is running.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Timing {
    double wall;
    double cpu;
};

// `seconds` of looped speech with white noise at about 5 dB SNR, as a float WAV.
std::vector<float> noisy_speech(const fs::path& dir, int seconds) {
    const fs::path clip = dir / "clip.wav", looped = dir / "looped.wav";
    make_speech(clip, kText);
    run_ok({(ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i",
            clip.string(), "-t", std::to_string(seconds), looped.string()});
    auto x = decode_mono48k(looped);
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.03f);
    for (auto& v : x) v = 0.5f * v + n(rng);
    return x;
}

Timing denoiser_alone(const std::vector<float>& x) {
    auto d = Denoiser::load(shipped_models_dir(), 100.0f);
    if (!d) {
        std::fprintf(stderr, "%s\n", d.error().to_string().c_str());
        std::exit(1);
    }
    std::vector<float> out;
    out.reserve(x.size());
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < x.size(); i += 24000) {
        auto r = (*d)->push(std::span(x).subspan(i, std::min<size_t>(24000, x.size() - i)), out);
        if (!r.ok()) std::exit(1);
    }
    if (!(*d)->finish(out).ok()) std::exit(1);
    return {since(t0), cpu_seconds() - c0};
}

Timing full_job(const fs::path& in, const fs::path& out) {
    auto engine = Engine::create(shipped_models_dir());
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
        std::exit(1);
    }
    Job job;
    job.input = in;
    job.output = out;
    job.recipe.denoise = 100.0f;
    job.recipe.dehum = true;
    job.recipe.loudness = -16.0;
    std::atomic<bool> never{false};
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = engine->run(job, {}, never);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    return {since(t0), cpu_seconds() - c0};
}

// Per-frame time and allocations of the runtime in its steady state.
void per_frame(const std::vector<float>& x) {
    auto p = DfParams::from_file(shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz");
    auto rt = DfRuntime::create(std::move(*p), DfOptions{});
    if (!rt) std::exit(1);
    std::vector<float> out(480);
    const size_t frames = std::min<size_t>(x.size() / 480, 6000);
    for (size_t f = 0; f < 200; ++f) (void)rt->process(std::span(x).subspan(f * 480, 480), out);
    const long a0 = g_allocations.load();
    std::vector<double> times;
    times.reserve(frames);
    for (size_t f = 200; f < frames; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)rt->process(std::span(x).subspan(f * 480, 480), out);
        times.push_back(since(t0) * 1e3);
    }
    const long allocs = g_allocations.load() - a0;
    std::sort(times.begin(), times.end());
    double mean = 0;
    for (double t : times) mean += t;
    mean /= static_cast<double>(times.size());
    std::printf(
        "  per frame (10 ms of audio): mean %.3f ms, median %.3f ms, p99 %.3f ms; %.2f heap allocations per frame\n",
        mean, times[times.size() / 2], times[times.size() * 99 / 100], double(allocs) / double(times.size()));
}

// Peak resident memory of this process image in KiB. VmHWM starts afresh at exec, unlike
// ru_maxrss, which keeps the peak of the (large) parent this process was forked from.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int rss_mode(const char* in, const char* out) {
    full_job(in, out);
    std::printf("%ld\n", peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--rss") == 0) return rss_mode(argv[2], argv[3]);
    TempDir dir;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("generating 10 minutes of noisy speech...\n");
    std::fflush(stdout);
    const auto x = noisy_speech(dir.path(), 600);
    const fs::path in10 = dir / "noisy-10min.wav";
    write_wav_f32(in10, x);
    const double secs = double(x.size()) / kRate;

    for (int threads : {1, cores}) {
        streaming::set_intra_op_threads(threads);
        std::printf("ONNX Runtime intra-op threads: %d\n", threads);
        const Timing stage = denoiser_alone(x);
        std::printf(
            "  denoiser stage alone: %.1f s for %.0f s of audio, RTF %.4f (CPU time of this process: RTF %.4f)\n",
            stage.wall, secs, stage.wall / secs, stage.cpu / secs);
        if (threads == 1) per_frame(x);
        const Timing job = full_job(in10, dir / "out.flac");
        std::printf("  job denoise 100 + dehum + loudness -16: %.1f s, RTF %.4f (CPU time without ffmpeg: RTF %.4f)\n",
                    job.wall, job.wall / secs, job.cpu / secs);
        std::fflush(stdout);
    }
    streaming::set_intra_op_threads(1);

    // Peak RSS of a whole job in its own process, for two lengths: it should not grow with length.
    const fs::path self = "/proc/self/exe";  // this very program, even if rebuilt meanwhile
    const fs::path in2 = dir / "noisy-2min.wav";
    write_wav_f32(in2, std::vector<float>(x.begin(), x.begin() + static_cast<long>(120 * kRate)));
    for (auto [name, file] : {std::pair{"2 min", in2}, std::pair{"10 min", in10}}) {
        const auto r = run_ok({self.string(), "--rss", file.string(), (dir / "rss.flac").string()});
        std::printf("peak RSS of a full job on %s: %ld MiB\n", name, std::atol(r.out.c_str()) / 1024);
    }
    return 0;
}
