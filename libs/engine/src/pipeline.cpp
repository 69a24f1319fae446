// Engine construction and Engine::run: decode beside the probe, hum, stage chain, then encode
// directly or through a measured temporary file and the loudness pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "background_probe.hpp"
#include "buffered_file.hpp"
#include "ffmpeg.hpp"
#include "filters.hpp"
#include "loudness.hpp"
#include "media_access.hpp"
#include "meter_thread.hpp"
#include "output_check.hpp"
#include "output_kind.hpp"
#include "pending_output.hpp"
#include "run_registry.hpp"
#include "stage_chain.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kHumPrebuffer = 480000;  // 10 s
constexpr size_t kChunkBytes = 96000;     // second-pass chunk
constexpr double kFirstPassShare = 0.92;  // of the progress, with a loudness target
constexpr double kSecondPassShare = 0.08;

// The output may not name the input: the encoder would overwrite it while the decoder reads it.
Result<void> refuse_same_file(const fs::path& input, const fs::path& output) {
    std::error_code ec_in, ec_out;
    const fs::path a = fs::weakly_canonical(input, ec_in);
    const fs::path b = fs::weakly_canonical(output, ec_out);
    bool same = !ec_in && !ec_out && a == b;
    struct stat si, so;
    if (::stat(input.c_str(), &si) == 0 && ::stat(output.c_str(), &so) == 0)
        same = same || (si.st_dev == so.st_dev && si.st_ino == so.st_ino);
    if (same) return Error("the output file is the input file; the input is never modified");
    return ok();
}

// Where the loudness pass keeps its samples: the job's temp dir, else beside the output, else the
// system's temporary directory.
fs::path temp_file_for(const Job& job) {
    fs::path dir;
    if (job.temp_dir) {
        dir = *job.temp_dir;
    } else if (!job.output.empty() && job.output != job.output.root_path()) {
        dir = job.output.parent_path();
        if (dir.empty()) dir = ".";
    } else {
        std::error_code ec;
        dir = fs::temp_directory_path(ec);
        if (ec) dir = "/tmp";
    }
    return dir / (".tavelin-" + std::to_string(::getpid()) + ".f32.tmp");
}

// Samples of the probe's duration, truncated; 0 for zero, negative or non-numeric durations.
uint64_t expected_samples(double duration_s) {
    const double v = duration_s * kRate;
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// The loudness pass's temporary file, deleted when the run ends, however it ends.
struct TempFileGuard {
    std::optional<fs::path> path;
    Result<UniqueFd> create(const fs::path& p) {
        run_registry::Lock registry;
        if (registry.ending()) return Error("the program is ending");
        auto fd = create_private_temp(p);
        if (fd) {
            registry.add_file(p);
            path = p;
        }
        return fd;
    }
    void remove() {
        if (!path) return;
        run_registry::Lock registry;
        ::unlink(path->c_str());
        registry.drop_file(*path);
        path.reset();
    }
    ~TempFileGuard() { remove(); }
};

// An encoder started ahead of its first samples, so its start-up overlaps the decoder's or the
// first pass. ffmpeg opens its file only once it has read some input; dropped unused (cancel, error),
// the encoder is killed before its input closes, so it never writes. A failed start is left to
// the ordinary open, which then reports it in its usual place.
struct EarlyEncoder {
    std::unique_ptr<Encoder> enc;
    void start(const fs::path& ffmpeg, const fs::path& file, OutputKind kind, const fs::path& source) {
        if (auto e = Encoder::open(ffmpeg, file, kind, source)) enc = std::make_unique<Encoder>(std::move(*e));
    }
    Result<Encoder> take() {
        Encoder e = std::move(*enc);
        enc.reset();
        return e;
    }
    void discard() {
        if (enc) enc->discard();
        enc.reset();
    }
    ~EarlyEncoder() { discard(); }
};

}  // namespace

Engine::Engine(Ffmpeg ffmpeg, fs::path models_dir)
    : ffmpeg_(std::move(ffmpeg)), models_dir_(models_dir), slots_(std::make_unique<StageSlots>(std::move(models_dir))) {
}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Result<Engine> Engine::create(const fs::path& models_dir) {
    ignore_sigpipe();
    auto ff = Ffmpeg::locate(models_dir);
    if (!ff) return std::move(ff).error();
    return Engine(std::move(*ff), models_dir);
}

namespace {

// The run once its output is pending and its probe started. Every child it starts is killed and
// reaped by its destructor before this returns, so none can still be writing the pending output
// when the caller deletes it.
Result<bool> run_pending(const Ffmpeg& ffmpeg, StageSlots& slots, const Job& job, PendingOutput& pending,
                         BackgroundProbe& probe, const ProgressFn& progress, const std::atomic<bool>& cancel) {
    const auto report = [&](double fraction, Phase phase) {
        if (progress) progress(fraction, phase);
    };
    const auto cancelled = [&] { return cancel.load(std::memory_order_relaxed); };
    // A cancel answers completed = false, except that an input ffprobe has refused is reported as
    // such. A probe still under way is not waited for: its ffprobe is killed.
    const auto cancel_answer = [&]() -> Result<bool> {
        if (const auto* p = probe.done(); p && !*p) return p->error();
        probe.stop();
        return false;
    };
    const Recipe& recipe = job.recipe;
    const fs::path& encoded = pending.temp();

    // The decoder starts first: everything waits on its first samples. It only reads the input;
    // its own start-up error is reported where it would be without the head start. ffmpeg's
    // start-up is slow (hundreds of libraries), and slower still beside another's, so what can
    // wait starts once the decoder delivers: the probe, unless needed before, and the loudness
    // pass's encoder, idle through the first pass anyway.
    auto decoder = Decoder::open(ffmpeg.ffmpeg, job.input, std::nullopt);
    EarlyEncoder early;
    const bool fixed_by_name = kind_fixed_by_name(job.output);
    OutputKind kind = output_kind(job.output, false);
    if (!fixed_by_name) {
        const auto& probed = probe.wait();
        if (!probed) return probed.error();
        kind = output_kind(job.output, probed->video_codec.has_value());
        // ffmpeg picks the container from the name: try it before any processing.
        TAVELIN_TRY(try_output_format(ffmpeg.ffmpeg, encoded, job.output, kind, job.input));
    } else if (!recipe.loudness) {
        early.start(ffmpeg.ffmpeg, encoded, kind, job.input);  // takes the samples as they come
    }

    // Every stage loads before the first sample is read, so one that cannot load fails the run
    // before anything is written.
    StageChain chain(recipe, slots);
    TAVELIN_TRY(chain.load_all());
    if (!decoder) return std::move(decoder).error();
    Decoder& dec = *decoder;

    TempFileGuard temp;
    std::optional<BufferedWriter> temp_out;
    std::optional<MeterThread> meter;  // joined on every return, cancel and error included
    std::optional<Encoder> encoder;
    if (recipe.loudness) {
        const fs::path path = temp_file_for(job);
        remove_stale_temporaries(path.parent_path().empty() ? fs::path(".") : path.parent_path());
        auto fd = temp.create(path);
        if (!fd) return std::move(fd).error().context("creating temp buffer");
        temp_out.emplace(std::move(*fd));
        auto m = MeterThread::start(MeterThread::TruePeak::Skipped);  // the gain needs the loudness alone
        if (!m) return std::move(m).error();
        meter.emplace(std::move(*m));
    } else {
        auto e = early.enc ? early.take() : Encoder::open(ffmpeg.ffmpeg, encoded, kind, job.input);
        if (!e) return std::move(e).error();
        encoder.emplace(std::move(*e));
    }

    // First pass. Its progress counts against the probe's duration: a caller that follows the
    // progress waits for the probe here; otherwise the probe is only checked in passing.
    uint64_t total = 0;
    bool probed = false;
    bool delivering = false;
    if (progress) {
        const auto& p = probe.wait();
        if (!p) return p.error();
        total = expected_samples(p->duration_s);
        probed = true;
    }
    const double share = recipe.loudness ? kFirstPassShare : 1.0;
    uint64_t decoded = 0;
    uint64_t sent = 0;  // samples handed to the encoder or the temporary file
    std::vector<float> read_buf(Decoder::kBlock);
    std::vector<float> block;
    bool hum_decided = !recipe.dehum;
    std::optional<Dehum> hum;
    if (!hum_decided) block.reserve(kHumPrebuffer + Decoder::kBlock);
    for (;;) {
        if (cancelled()) {
            dec.kill();
            if (encoder) encoder->kill();
            early.discard();
            temp.remove();
            // Found before the first read, the cancel was there from the start: the probe answers
            // first, as when it ran ahead of everything, so an unreadable input still says so.
            if (!delivering) (void)probe.wait();
            return cancel_answer();  // the pending output deletes its file; an existing output is untouched
        }
        if (!probed) {
            if (const auto* p = probe.done()) {
                if (!*p) return p->error();  // no use decoding what ffprobe cannot read
                probed = true;
            }
        }
        auto n = dec.read_samples(read_buf);
        if (!n) return std::move(n).error();
        if (!delivering) {
            delivering = true;
            probe.start();
            if (recipe.loudness) early.start(ffmpeg.ffmpeg, encoded, kind, job.input);
        }
        const std::span<const float> got(read_buf.data(), *n);
        const bool last = *n == 0;
        if (!hum_decided) {
            block.insert(block.end(), got.begin(), got.end());  // the hum pre-buffer
            if (block.size() < kHumPrebuffer && !last) continue;
            if (const auto f = detect_hum(block)) {
                hum.emplace(*f);
                hum->process(block);
            }
            hum_decided = true;
        } else {
            block.assign(got.begin(), got.end());
            if (hum) hum->process(block);
        }
        decoded += block.size();

        auto out = chain.run(block, last);
        if (!out) return std::move(out).error();
        sent += out->size();
        if (encoder) {
            TAVELIN_TRY(encoder->write_samples(*out));
        } else {
            TAVELIN_TRY(meter->add(*out));
            TAVELIN_TRY(temp_out->write_samples(*out));
        }
        if (total != 0)
            report(std::min(static_cast<double>(decoded) / static_cast<double>(total), 1.0) * share, Phase::Process);
        if (last) break;
    }
    TAVELIN_TRY(dec.finish());

    if (encoder) {
        TAVELIN_TRY(encoder->finish());
        TAVELIN_TRY(check_written(encoded, kind, sent, encoder->report()));
        if (const auto& p = probe.wait(); !p) return p.error();
        TAVELIN_TRY(pending.commit());
        report(1.0, Phase::Encode);
        return true;
    }

    auto closed = temp_out->close();
    if (!closed) return std::move(closed).error().context("flushing temp buffer");
    auto reading = meter->finish();
    if (!reading) return std::move(reading).error();

    // Second pass: gain and limiter while encoding.
    LoudnessPass pass(reading->integrated_lufs, *recipe.loudness);
    auto e = early.enc ? early.take() : Encoder::open(ffmpeg.ffmpeg, encoded, kind, job.input);
    if (!e) return std::move(e).error();
    Encoder& enc = *e;
    uint64_t encoded_samples = 0;
    auto in = open_private_temp(*temp.path);
    if (!in) return std::move(in).error().context("reopening temp buffer");
    struct stat st;
    const uint64_t size = ::fstat(in->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<float> chunk(kChunkBytes / 4);
    const std::span<char> chunk_bytes(reinterpret_cast<char*>(chunk.data()), kChunkBytes);
    std::vector<float> limited;
    limited.reserve(kChunkBytes / 4 + Limiter::kLookahead + 1);
    uint64_t bytes_read = 0;
    for (;;) {
        if (cancelled()) {
            enc.kill();
            temp.remove();
            return cancel_answer();
        }
        auto n = read_full(in->get(), chunk_bytes);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        if (*n % 4 != 0) return Error("temp buffer truncated");
        limited.clear();
        pass.process(std::span<const float>(chunk).first(*n / 4), limited);
        TAVELIN_TRY(enc.write_samples(limited));
        encoded_samples += limited.size();
        bytes_read += *n;
        if (size != 0)
            report(kFirstPassShare + kSecondPassShare * static_cast<double>(bytes_read) / static_cast<double>(size),
                   Phase::Encode);
    }
    // The samples are read: drop them now, while the encoder finishes. Left until after the
    // output's flush, their pages would be written out with it, for nothing.
    in->reset();
    temp.remove();
    limited.clear();
    pass.flush(limited);
    TAVELIN_TRY(enc.write_samples(limited));
    encoded_samples += limited.size();
    TAVELIN_TRY(enc.finish());
    TAVELIN_TRY(check_written(encoded, kind, encoded_samples, enc.report()));
    if (const auto& p = probe.wait(); !p) return p.error();
    TAVELIN_TRY(pending.commit());
    report(1.0, Phase::Encode);
    return true;
}

}  // namespace

Result<bool> Engine::run(const Job& job, const ProgressFn& progress, const std::atomic<bool>& cancel) {
    TAVELIN_TRY(check_input_path(job.input));
    TAVELIN_TRY(refuse_same_file(job.input, job.output));
    // Everything is encoded into a temporary file beside the output, which replaces the output
    // only at the end of a successful run; made first, so an unusable output is reported at once.
    auto pending = PendingOutput::create(job.output);
    if (!pending) return std::move(pending).error();
    BackgroundProbe probe(ffmpeg_, job.input, job.probe);
    auto done = run_pending(ffmpeg_, *slots_, job, *pending, probe, progress, cancel);
    // An input ffprobe cannot read fails the run with ffprobe's word on it, whatever else failed
    // meanwhile (the decoder, as a rule, on the same input).
    if (!done) {
        const auto& probed = probe.wait();
        if (!probed) return probed.error();
    }
    return done;
}

}  // namespace tavelin
