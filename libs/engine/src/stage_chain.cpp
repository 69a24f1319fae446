#include "stage_chain.hpp"

#include "dfn.hpp"
#include "mf2.hpp"
#include "vae.hpp"

namespace tavelin {
namespace {

// Loads a stage into its slot on first use, then returns it to a fresh stream's state.
template <class S>
Result<Stage*> ready(std::unique_ptr<S>& slot, const std::filesystem::path& models_dir) {
    if (!slot) {
        auto s = S::load(models_dir);
        if (!s) return std::move(s).error();
        slot = std::move(*s);
    }
    slot->reset();
    return static_cast<Stage*>(slot.get());
}

}  // namespace

StageSlots::StageSlots(std::filesystem::path models) : models_dir(std::move(models)) {}
StageSlots::~StageSlots() = default;

StageChain::StageChain() = default;
StageChain::StageChain(StageChain&&) noexcept = default;
StageChain& StageChain::operator=(StageChain&&) noexcept = default;
StageChain::~StageChain() = default;

void StageChain::add(Stage* stage) {
    stages_.push_back(stage);
    outs_.emplace_back();
}

Result<StageChain> StageChain::assemble(const Recipe& recipe, StageSlots& slots) {
    StageChain chain;
    if (recipe.denoise) {
        auto d = Denoiser::load(slots.models_dir, *recipe.denoise);
        if (!d) return std::move(d).error();
        chain.denoiser_ = std::move(*d);
        chain.add(chain.denoiser_.get());
    }
    const auto add_slot = [&](auto& slot) -> Result<void> {
        auto s = ready(slot, slots.models_dir);
        if (!s) return std::move(s).error();
        chain.add(*s);
        return ok();
    };
    if (recipe.studio) TAVELIN_TRY(add_slot(slots.studio));
    if (recipe.bandwidth) TAVELIN_TRY(add_slot(slots.bandwidth));
    if (recipe.upsampler) TAVELIN_TRY(add_slot(slots.codec));
    return chain;
}

Result<std::span<const float>> StageChain::run(std::span<const float> block, bool last) {
    for (size_t i = 0; i < stages_.size(); ++i) {
        outs_[i].clear();
        TAVELIN_TRY(stages_[i]->push(block, outs_[i]));
        if (last) TAVELIN_TRY(stages_[i]->finish(outs_[i]));
        block = outs_[i];
    }
    return block;
}

Result<bool> StageChain::run_whole(std::vector<float>& x, const std::atomic<bool>& cancel) {
    for (Stage* stage : stages_) {
        std::vector<float> out;
        out.reserve(x.size());
        TAVELIN_TRY(stage->push(x, out));
        TAVELIN_TRY(stage->finish(out));
        x = std::move(out);
        if (cancel.load(std::memory_order_relaxed)) return false;
    }
    return true;
}

LoudnessPass::LoudnessPass(double integrated_lufs, double target_lufs)
    : gain_(loudness_gain(integrated_lufs, target_lufs)) {}

void LoudnessPass::process(std::span<const float> in, std::vector<float>& out) {
    for (float s : in) limiter_.step(s * gain_, out);
}

void LoudnessPass::flush(std::vector<float>& out) { limiter_.flush(out); }

}  // namespace tavelin
