// Engine I/O figures: wall time against plain ffmpeg, and peak memory against input length.
//   engine_bench                 all figures, on speech generated here
//   engine_bench --rss IN OUT    one dehum + loudness job; prints the peak RSS of this process and its children
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "fixtures.hpp"
#include "tavelin/engine.hpp"

using namespace tavelin;
using namespace tavelin::test;

namespace {

const char* kText =
    "Good evening and welcome to the programme. Tonight we talk about the old mill by the river, "
    "the people who kept it running for a hundred years, and what the town plans to do with it now. "
    "Our guest has spent a decade collecting letters, photographs and recordings from the families "
    "who worked there, and she brought a few of them along.";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The ffmpeg binary is taken from the folder that ffmpeg_dir() gives.
std::string ffmpeg() { return (ffmpeg_dir() / "ffmpeg").string(); }

// Loops a speech clip to `seconds`, written with ffmpeg as `file` (format from its name).
void make_long_speech(const fs::path& clip, const fs::path& file, int seconds, const std::vector<std::string>& fmt) {
    // -stream_loop -1 repeats the clip without end and -t cuts it to `seconds`. The fmt options
    // come after -t and before the file, so they apply to the output.
    std::vector<std::string> args = {ffmpeg(),
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-stream_loop",
                                     "-1",
                                     "-i",
                                     clip.string(),
                                     "-t",
                                     std::to_string(seconds)};
    args.insert(args.end(), fmt.begin(), fmt.end());
    args.push_back(file.string());
    run_ok(args);
}

// The cancel flag is never set. Only engine.run is timed, and on failure the engine's error is
// returned instead of a time.
Result<double> time_job(Engine& engine, const Job& job) {
    std::atomic<bool> never{false};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run(job, {}, never);
    if (!r) return std::move(r).error();
    return seconds_since(t0);
}

double time_plain_ffmpeg(const fs::path& in, const fs::path& out) {
    const auto t0 = std::chrono::steady_clock::now();
    // The output format comes from the file extension. Mono 48 kHz matches what the engine
    // produces.
    run_ok({ffmpeg(), "-v", "error", "-nostdin", "-y", "-i", in.string(), "-ac", "1", "-ar", "48000", out.string()});
    return seconds_since(t0);
}

// The engine's own decoder and encoder command lines, joined by a shell pipe: the floor that the
// two-process design sets for the all-off recipe.
double time_pipe_reference(const fs::path& in, const fs::path& out) {
    const std::string f = ffmpeg();
    // The paths are single-quoted for /bin/sh, so they must not contain a single quote. The first
    // ffmpeg writes raw 32-bit float mono 48 kHz to the pipe, and the second reads it and encodes
    // FLAC.
    const std::string cmd = "'" + f + "' -v error -nostdin -i '" + in.string() +
                            "' -map 0:a:0 -ac 1 -ar 48000 -f f32le pipe:1 | '" + f +
                            "' -v error -f f32le -ar 48000 -ac 1 -i pipe:0 -c:a flac -y '" + out.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    run_ok({"/bin/sh", "-c", cmd});
    return seconds_since(t0);
}

// Runs one dehum + loudness job and prints three numbers: this process's peak RSS in KiB, the
// largest peak among waited-for children in KiB, and the job's seconds.
int rss_mode(const char* in, const char* out) {
    // Engine::create is given the temporary folder.
    auto engine = Engine::create(fs::temp_directory_path());
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
        return 1;
    }
    Job job;
    job.input = in;
    job.output = out;
    job.recipe.dehum = true;
    job.recipe.loudness = -16.0;
    auto t = time_job(*engine, job);
    if (!t) {
        std::fprintf(stderr, "%s\n", t.error().to_string().c_str());
        return 1;
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%ld %ld %.2f\n", self.ru_maxrss, children.ru_maxrss, *t);
    return 0;
}

// Runs this program in --rss mode (its own process, so the peak is this job's alone).
std::string measure_rss(const fs::path& in, const fs::path& out) {
    // read_symlink turns /proc/self/exe into the real path of this program.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The child's stdout already ends in a newline from rss_mode's printf, which is why the caller
    // prints it without one.
    const CommandResult r = run_ok({self.string(), "--rss", in.string(), out.string()});
    return r.out;
}

}  // namespace

// Three arguments starting with --rss select the single-job mode used by measure_rss.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--rss") == 0) return rss_mode(argv[2], argv[3]);

    TempDir dir;
    auto engine = Engine::create(dir.path());
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
        return 1;
    }
    std::printf("generating speech...\n");
    std::fflush(stdout);
    const fs::path clip = dir / "clip.wav";
    make_speech(clip, kText);
    const fs::path in10 = dir / "speech-10min.wav";
    // A 44.1 kHz stereo 16-bit WAV makes both the engine and plain ffmpeg downmix and resample.
    make_long_speech(clip, in10, 600, {"-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le"});

    const int rounds = 3;
    // Each figure keeps the best of the rounds, so every minimum starts at 1e9 and the first round
    // replaces it.
    double plain = 1e9, pipe_ref = 1e9, all_off = 1e9, dehum_loud = 1e9;
    Job off;
    off.input = in10;
    off.output = dir / "engine-off.flac";
    // full copies off's input and recipe, then gets its own output and turns on dehum and
    // loudness.
    Job full = off;
    full.output = dir / "engine-dehum-loudness.flac";
    full.recipe.dehum = true;
    full.recipe.loudness = -16.0;
    for (int i = 0; i < rounds; ++i) {
        plain = std::min(plain, time_plain_ffmpeg(in10, dir / "plain.flac"));
        pipe_ref = std::min(pipe_ref, time_pipe_reference(in10, dir / "pipe.flac"));
        auto a = time_job(*engine, off);
        auto b = time_job(*engine, full);
        // One failing job ends the whole bench with that job's error.
        if (!a || !b) {
            std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).to_string().c_str());
            return 1;
        }
        all_off = std::min(all_off, *a);
        dehum_loud = std::min(dehum_loud, *b);
    }
    std::printf("10-minute speech (44.1 kHz stereo WAV) to FLAC, best of %d:\n", rounds);
    std::printf("  plain ffmpeg -ac 1 -ar 48000      %7.2f s\n", plain);
    std::printf("  reference: decoder | encoder lines %7.2f s   ratio %.2f (shell pipe, no engine)\n", pipe_ref,
                pipe_ref / plain);
    // Each ratio divides the time by the plain ffmpeg time, for example 13.0 s against 10.0 s
    // gives 1.30.
    std::printf("  engine, all stages off            %7.2f s   ratio %.2f (goal <= 1.3)\n", all_off, all_off / plain);
    std::printf("  engine, dehum + loudness -16 LUFS %7.2f s   ratio %.2f (goal <= 2.0)\n", dehum_loud,
                dehum_loud / plain);
    std::fflush(stdout);

    std::printf("peak RSS, dehum + loudness to FLAC (engine process KiB, largest ffmpeg child KiB, seconds):\n");
    // 5- and 60-minute mono 48 kHz FLAC inputs are each measured in a separate process and deleted
    // afterwards to free disk space.
    for (int minutes : {5, 60}) {
        const fs::path in = dir / ("speech-" + std::to_string(minutes) + "min.flac");
        make_long_speech(clip, in, minutes * 60, {"-ac", "1", "-ar", "48000"});
        std::printf("  %2d min: %s", minutes, measure_rss(in, dir / "rss-out.flac").c_str());
        std::fflush(stdout);
        fs::remove(in);
    }
    return 0;
}
