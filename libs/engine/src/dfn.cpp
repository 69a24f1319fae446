/*
 * Feeds samples to the DeepFilterNet runtime one hop at a time, keeping any partial hop in
 * pending_ across pushes. The first delay_ output samples are dropped, output is capped at the
 * count pushed, and finish pads with zeros until every pushed sample has come out.
 */
#include "dfn.hpp"

#include <algorithm>

namespace tavelin {

namespace {

// The stage reports only the outermost message of what went wrong underneath.
Error stage_error(const char* what, const Error& e) { return Error(std::string(what) + ": " + e.outermost()); }

// Single-channel processing with the post filter off; only the attenuation limit comes from the
// caller.
DfOptions stage_options(float limit_db) {
    DfOptions o;
    o.channels = 1;
    o.post_filter_strength = 0.0f;
    o.attenuation_limit_db = limit_db;
    o.min_snr_db = -15.0f;
    o.max_erb_snr_db = 35.0f;
    o.max_df_snr_db = 35.0f;
    o.mask_reduction = MaskReduction::Mean;
    o.use_post_filter = false;
    return o;
}

}  // namespace

Denoiser::Denoiser(DfRuntime runtime) : runtime_(std::move(runtime)) {
    hop_ = runtime_.hop_size();
    // With hop 480, lookahead 2 and FFT size 960, the delay is 480 × 2 + (960 − 480) = 1440
    // samples.
    delay_ = hop_ * runtime_.lookahead() + (runtime_.fft_size() - hop_);
    output_frame_.assign(hop_, 0.0f);
    to_skip_ = delay_;
}

Result<std::unique_ptr<Denoiser>> Denoiser::load(const std::filesystem::path& models_dir, float limit_db) {
    auto params = DfParams::from_file(models_dir / "DeepFilterNet3_onnx.tar.gz");
    if (!params.ok()) return stage_error("loading DFN3 model", params.error());
    auto runtime = DfRuntime::create(std::move(*params), stage_options(limit_db));
    if (!runtime.ok()) return stage_error("initializing DFN3", runtime.error());
    return std::unique_ptr<Denoiser>(new Denoiser(std::move(*runtime)));
}

Result<void> Denoiser::push(std::span<const float> in, std::vector<float>& out) {
    pushed_ += in.size();
    pending_.insert(pending_.end(), in.begin(), in.end());
    return process_pending(out);
}

Result<void> Denoiser::process_pending(std::vector<float>& out) {
    size_t pos = 0;
    while (pending_.size() - pos >= hop_) {
        const std::span<const float> frame(pending_.data() + pos, hop_);
        auto r = runtime_.process(frame, output_frame_);
        if (!r.ok()) return stage_error("DFN3 process", r.error());
        pos += hop_;
        const size_t skip = std::min(hop_, to_skip_);
        to_skip_ -= skip;
        // Caps output at what was pushed, so the zero padding added by finish never yields extra
        // samples.
        const uint64_t owed = pushed_ > emitted_ ? pushed_ - emitted_ : 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(owed, hop_ - skip));
        out.insert(out.end(), output_frame_.begin() + skip, output_frame_.begin() + skip + n);
        emitted_ += n;
    }
    // Whole hops are erased once, after the loop; a partial hop stays for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return ok();
}

Result<void> Denoiser::finish(std::vector<float>& out) {
    // With the numbers above and 1000 samples pushed, none yet emitted, owed is 1440 + 1000 =
    // 2440, and pad rounds it up to 2880, six whole hops.
    const uint64_t owed = delay_ + (pushed_ - emitted_);
    const uint64_t pad = hop_ * ((owed + hop_ - 1) / hop_);
    pending_.insert(pending_.end(), static_cast<size_t>(pad), 0.0f);
    return process_pending(out);
}

}  // namespace tavelin
