// Engine::run_preview: one decoded excerpt through the recipe, in memory, into a 16-bit WAV.
#include <cmath>

#include "ffmpeg.hpp"
#include "filters.hpp"
#include "loudness.hpp"
#include "media_access.hpp"
#include "stage_chain.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

namespace fs = std::filesystem;

namespace {

// Room for the window's samples; a reservation only, so an absurd duration reserves nothing.
size_t reservation(double duration_s) {
    // Counts samples at 48000 per second: 2.5 s gives floor(120000.0) = 120000.
    const double n = std::floor(duration_s * 48000.0);
    // A zero, negative or NaN duration fails n > 0.0, and one past 600 s fails the bound; both
    // reserve nothing, and x still grows as blocks arrive.
    return (n > 0.0 && n <= 48000.0 * 600.0) ? static_cast<size_t>(n) : 0;
}

}  // namespace

Result<bool> Engine::run_preview(const fs::path& input, const Recipe& recipe, const fs::path& wav_path,
                                 const std::atomic<bool>& cancel, double start_s, double duration_s) {
    // Only the flag itself is read, so a relaxed load is enough.
    const auto cancelled = [&] { return cancel.load(std::memory_order_relaxed); };

    TAVELIN_TRY(check_input_path(input));
    auto decoder = Decoder::open(ffmpeg_.ffmpeg, input, TimeWindow{start_s, duration_s});
    if (!decoder) return std::move(decoder).error();
    std::vector<float> x;
    x.reserve(reservation(duration_s));
    std::vector<float> buf(Decoder::kBlock);
    // A cancel found before reading kills the decoder and reports false rather than an error.
    if (cancelled()) {
        decoder->kill();
        return false;
    }
    for (;;) {
        auto n = decoder->read_samples(buf);
        if (!n) return std::move(n).error();
        // A read of zero samples is the end of the window.
        if (*n == 0) break;
        x.insert(x.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        // Checked after each block, so a cancel waits at most one block; the decoder is killed
        // without finish().
        if (cancelled()) {
            decoder->kill();
            return false;
        }
    }
    // Only after a complete read does the decoder report how it ended.
    TAVELIN_TRY(decoder->finish());

    if (recipe.dehum) {
        // Dehum runs only when detect_hum names a frequency; otherwise the signal passes
        // unchanged.
        if (const auto f = detect_hum(x)) Dehum(*f).process(x);
    }
    StageChain chain(recipe, *slots_);
    auto ran = chain.run_whole(x, cancel);
    if (!ran) return std::move(ran).error();
    // False means the chain saw the cancel; no WAV is written.
    if (!*ran) return false;
    if (recipe.loudness) {
        // Only the integrated loudness is used: no true peak.
        auto gate = LoudnessGate::create();
        if (!gate) return std::move(gate).error();
        TAVELIN_TRY(gate->add(x));
        auto lufs = gate->integrated_lufs();
        if (!lufs) return std::move(lufs).error();
        LoudnessPass pass(*lufs, *recipe.loudness);
        std::vector<float> limited;
        // The limiter's output lags by kLookahead samples that flush() appends, so this makes room
        // for both.
        limited.reserve(x.size() + Limiter::kLookahead);
        pass.process(x, limited);
        pass.flush(limited);
        x = std::move(limited);
    }
    TAVELIN_TRY(write_wav16(wav_path, x));
    return true;
}

}  // namespace tavelin
