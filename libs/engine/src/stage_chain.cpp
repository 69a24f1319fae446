#include "stage_chain.hpp"

#include "dfn.hpp"
#include "mf2.hpp"
#include "vae.hpp"

namespace tavelin {
namespace {

// Loads a stage into its slot on first use, then returns it to a fresh stream's state.
template <class S>
Result<Stage*> ready_slot(std::unique_ptr<S>& slot, const std::filesystem::path& models_dir) {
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

// The order of the stages.
std::array<StageChain::Step, 4> StageChain::steps_for(const Recipe& recipe) {
    return {{
        {Kind::Denoiser, recipe.denoise.has_value()},
        {Kind::Studio, recipe.studio},
        {Kind::Bandwidth, recipe.bandwidth},
        {Kind::Codec, recipe.upsampler},
    }};
}

StageChain::StageChain(const Recipe& recipe, StageSlots& slots)
    : slots_(&slots), denoise_limit_(recipe.denoise), steps_(steps_for(recipe)) {}
StageChain::StageChain(StageChain&&) noexcept = default;
StageChain& StageChain::operator=(StageChain&&) noexcept = default;
StageChain::~StageChain() = default;

Result<Stage*> StageChain::ready(Step& step) {
    if (step.stage) return step.stage;
    Result<Stage*> s = static_cast<Stage*>(nullptr);
    switch (step.kind) {
        case Kind::Denoiser: {
            auto d = Denoiser::load(slots_->models_dir, *denoise_limit_);
            if (!d) return std::move(d).error();
            denoiser_ = std::move(*d);
            s = static_cast<Stage*>(denoiser_.get());
            break;
        }
        case Kind::Studio: s = ready_slot(slots_->studio, slots_->models_dir); break;
        case Kind::Bandwidth: s = ready_slot(slots_->bandwidth, slots_->models_dir); break;
        case Kind::Codec: s = ready_slot(slots_->codec, slots_->models_dir); break;
    }
    if (s) step.stage = *s;
    return s;
}

Result<void> StageChain::load_all() {
    for (Step& step : steps_) {
        if (step.wanted) TAVELIN_TRY(ready(step));
    }
    return ok();
}

Result<std::span<const float>> StageChain::run(std::span<const float> block, bool last) {
    for (Step& step : steps_) {
        if (!step.wanted) continue;
        auto stage = ready(step);
        if (!stage) return std::move(stage).error();
        step.out.clear();
        TAVELIN_TRY((*stage)->push(block, step.out));
        if (last) TAVELIN_TRY((*stage)->finish(step.out));
        block = step.out;
    }
    return block;
}

Result<bool> StageChain::run_whole(std::vector<float>& x, const std::atomic<bool>& cancel) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        // Read between the steps only: a cancel spares the stages still to come their loads and
        // runs; once the last step has run, what is left (loudness, the file) costs little.
        if (i > 0 && cancel.load(std::memory_order_relaxed)) return false;
        Step& step = steps_[i];
        if (!step.wanted) continue;
        auto stage = ready(step);
        if (!stage) return std::move(stage).error();
        std::vector<float> out;
        out.reserve(x.size());
        TAVELIN_TRY((*stage)->push(x, out));
        TAVELIN_TRY((*stage)->finish(out));
        x = std::move(out);
        // Loaded for this run only: its memory goes before the next stage loads its network.
        if (step.kind == Kind::Denoiser) {
            step.stage = nullptr;
            denoiser_.reset();
        }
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
