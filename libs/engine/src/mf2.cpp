/*
 * Runs two neural enhancers over streamed audio in overlapping windows managed by a Windowing
 * member. SeEnhancer scales each window to 16-bit range and feeds filter-bank features to a model
 * that returns a 961-bin mask per frame; it applies the mask to the window's STFT and
 * resynthesises. SrEnhancer feeds log-mel features to a feature model and then a generator.
 * merge_into then blends the generated audio with the kept dry input through bandwidth_sub, using
 * a cutoff that detect_f_high finds once from the first pushed samples. push emits what is ready,
 * finish flushes the rest, and reset prepares for a new signal.
 */
#include "mf2.hpp"

#include <algorithm>

#include "filters.hpp"

namespace tavelin {

namespace {

constexpr size_t kMaskBins = 961;
// kFromPcm is 1/32768 (2^-15), which undoes kToPcm after synthesis.
constexpr float kToPcm = 32768.0f;
constexpr float kFromPcm = 3.0517578e-05f;

// The first `n` values of a network's output, zero-filled when it has fewer.
std::vector<float> first_samples(std::vector<float> values, size_t n) {
    // Longer output is cut to n.
    values.resize(n, 0.0f);
    return values;
}

}  // namespace

// ---- studio enhancement ----

SeEnhancer::SeEnhancer(std::unique_ptr<Session> session)
    : session_(std::move(session)), features_(SeFeatures::studio()) {}

Result<std::unique_ptr<SeEnhancer>> SeEnhancer::load(const std::filesystem::path& models_dir) {
    auto session = build_session(models_dir / kModelFile);
    if (!session) return std::move(session).error();
    return std::unique_ptr<SeEnhancer>(new SeEnhancer(std::move(*session)));
}

void SeEnhancer::reset() { windows_.clear(); }

Result<void> SeEnhancer::push(std::span<const float> in, std::vector<float>& out) {
    return windows_.push(
        in, [this](auto w) { return process_window(w); }, Windowing::append_to(out));
}

Result<void> SeEnhancer::finish(std::vector<float>& out) {
    return windows_.finish([this](auto w) { return process_window(w); }, Windowing::append_to(out));
}

Result<std::vector<float>> SeEnhancer::process_window(std::span<const float> window) {
    std::vector<float> x(window.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = window[i] * kToPcm;

    const std::vector<float> fbanks = features_.fbanks(x);
    // Integer division drops any partial frame of features.
    const int64_t frames = static_cast<int64_t>(fbanks.size() / SeFeatures::kStudioDims);
    const int64_t shape[] = {1, frames, static_cast<int64_t>(SeFeatures::kStudioDims)};
    auto mask = session_->run("fbanks", shape, fbanks);
    if (!mask) return std::move(mask).error();
    if (mask->shape.size() < 3 || mask->shape[2] != static_cast<int64_t>(kMaskBins)) {
        return Error("unexpected SE mask shape " + shape_text(mask->shape));
    }

    Spec spectrum = stft_.analyse(x);
    const size_t t_count = spectrum.frames;
    // The number of frames masked is the smallest of three: the model's stated frames (negative
    // taken as 0), the spectrum's frames, and the frames the values actually hold. For example, a
    // mask of shape [1, 100, 961] over 98 spectrum frames masks 98. Any frames past the limit stay
    // unmasked.
    const size_t masked = std::min<size_t>(
        {static_cast<size_t>(std::max<int64_t>(mask->shape[1], 0)), t_count, mask->values.size() / kMaskBins});
    for (size_t k = 0; k < kMaskBins; ++k) {
        for (size_t t = 0; t < masked; ++t) {
            const float m = mask->values[t * kMaskBins + k];
            // The mask is frame-major (t * 961 + k), while the spectrum is bin-major (k * t_count
            // + t).
            spectrum.re[k * t_count + t] *= m;
            spectrum.im[k * t_count + t] *= m;
        }
    }
    std::vector<float> y = stft_.synthesise(spectrum, x.size());
    for (float& v : y) v *= kFromPcm;
    return y;
}

// ---- bandwidth super-resolution ----

SrEnhancer::SrEnhancer(std::unique_ptr<Session> mel, std::unique_ptr<Session> generator)
    : mel_session_(std::move(mel)), generator_session_(std::move(generator)), features_(SeFeatures::bandwidth()) {}

Result<std::unique_ptr<SrEnhancer>> SrEnhancer::load(const std::filesystem::path& models_dir) {
    auto mel = build_session(models_dir / kMelModelFile);
    if (!mel) return std::move(mel).error();
    auto generator = build_session(models_dir / kGeneratorModelFile);
    if (!generator) return std::move(generator).error();
    return std::unique_ptr<SrEnhancer>(new SrEnhancer(std::move(*mel), std::move(*generator)));
}

// Clearing cutoff_ makes the next signal detect its own cutoff, and first_ marks its first merged
// span.
void SrEnhancer::reset() {
    windows_.clear();
    dry_.clear();
    head_.clear();
    cutoff_.reset();
    dry_base_ = 0;
    first_ = true;
}

Windowing::EmitFn SrEnhancer::merge_into(std::vector<float>& out) {
    return [this, &out](uint64_t start, uint64_t from, uint64_t to, std::span<const float> generated) {
        if (from < to) {
            // Detected lazily at the first emitted span, from whatever head_ holds by then, which
            // is at most kHeadLimit samples.
            if (!cutoff_) cutoff_ = detect_f_high(head_);
            // dry_ starts at absolute sample dry_base_, so [from, to) must lie inside it.
            const std::span<const float> dry(dry_.data() + (from - dry_base_), static_cast<size_t>(to - from));
            const std::vector<float> merged = bandwidth_sub(dry, generated, first_, *cutoff_);
            out.insert(out.end(), merged.begin(), merged.end());
            first_ = false;
        }
        // Dry samples before start + kEmitEnd are dropped and dry_base_ moves there, so dry_ does
        // not grow with the whole signal.
        const uint64_t keep_from = start + Windowing::kEmitEnd;
        const auto drop = static_cast<size_t>(std::min<uint64_t>(dry_.size(), keep_from - dry_base_));
        dry_.erase(dry_.begin(), dry_.begin() + static_cast<ptrdiff_t>(drop));
        dry_base_ = keep_from;
    };
}

Result<void> SrEnhancer::push(std::span<const float> in, std::vector<float>& out) {
    // dry_ keeps every pushed sample until merge_into trims it, while head_ keeps only the first
    // kHeadLimit samples for cutoff detection.
    dry_.insert(dry_.end(), in.begin(), in.end());
    if (head_.size() < kHeadLimit) {
        const size_t take = std::min(in.size(), kHeadLimit - head_.size());
        head_.insert(head_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
    }
    return windows_.push(
        in, [this](auto w) { return process_window(w); }, merge_into(out));
}

Result<void> SrEnhancer::finish(std::vector<float>& out) {
    // Pads dry_ with one window of zeros so the dry slices of the final windows stay inside it.
    // The padding is skipped when nothing was pushed.
    if (windows_.total() > 0) dry_.resize(dry_.size() + Windowing::kWindow, 0.0f);
    return windows_.finish([this](auto w) { return process_window(w); }, merge_into(out));
}

Result<std::vector<float>> SrEnhancer::process_window(std::span<const float> window) {
    const std::vector<float> mel = features_.sr_log_mel(window);
    const int64_t mel_shape[] = {1, static_cast<int64_t>(SeFeatures::kSrBands),
                                 static_cast<int64_t>(SeFeatures::kSrFrames)};
    auto feat = mel_session_->run("mel", mel_shape, mel);
    if (!feat) return std::move(feat).error();
    if (feat->shape.size() < 3) return Error("unexpected SR feature shape " + shape_text(feat->shape));

    const int64_t feat_shape[] = {1, feat->shape[1], feat->shape[2]};
    auto audio = generator_session_->run("feat", feat_shape, feat->values);
    if (!audio) return std::move(audio).error();
    // The generator's output is cut or zero-padded to exactly one window.
    return first_samples(std::move(audio->values), Windowing::kWindow);
}

}  // namespace tavelin
