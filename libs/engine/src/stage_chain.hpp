// The repair a Recipe asks for, assembled in one place for a job and a preview alike: the network
// stages in their order and how each one loads, and the loudness pass's gain and limiter. Adding
// a stage is one edit here.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "loudness.hpp"
#include "stage.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

class Denoiser;
class SeEnhancer;
class SrEnhancer;
class Upsampler;

// The stages that are costly to load, kept from one run to the next.
struct StageSlots {
    explicit StageSlots(std::filesystem::path models);
    ~StageSlots();

    std::filesystem::path models_dir;
    std::unique_ptr<SeEnhancer> studio;
    std::unique_ptr<SrEnhancer> bandwidth;
    std::unique_ptr<Upsampler> codec;
};

// The stages `recipe` asks for, in their fixed order: denoiser, studio, bandwidth, codec. A stage
// is readied when first needed: the denoiser loads afresh, the others load into `slots` on first
// use and return to a fresh stream's state. Nothing loads at construction.
class StageChain {
public:
    StageChain(const Recipe& recipe, StageSlots& slots);
    StageChain(StageChain&&) noexcept;
    StageChain& operator=(StageChain&&) noexcept;
    ~StageChain();

    // Readies every stage before any runs, so a stream fails before its first sample when a
    // stage cannot load. The first stage that cannot load is the error.
    Result<void> load_all();
    // Runs each stage over one block of a stream; `last` finishes them. The outputs are kept
    // between blocks, so no block allocates.
    Result<std::span<const float>> run(std::span<const float> block, bool last);
    // Runs a whole signal through the stages in turn, in place. Each stage loads when its turn
    // comes, after the one before it has run; the denoiser is dropped once it has run. `cancel`
    // is read between the steps, whether or not a step runs, and not after the last: false when
    // found set. A stage that cannot load is an error only once its turn has come. Once per chain.
    Result<bool> run_whole(std::vector<float>& x, const std::atomic<bool>& cancel);
    bool holds_denoiser() const { return denoiser_ != nullptr; }

private:
    enum class Kind { Denoiser, Studio, Bandwidth, Codec };
    struct Step {
        Step(Kind k, bool on) : kind(k), wanted(on) {}
        Kind kind;
        bool wanted;
        Stage* stage = nullptr;  // once readied
        std::vector<float> out;
    };

    static std::array<Step, 4> steps_for(const Recipe& recipe);
    Result<Stage*> ready(Step& step);

    StageSlots* slots_;
    std::optional<float> denoise_limit_;
    std::unique_ptr<Denoiser> denoiser_;
    std::array<Step, 4> steps_;
};

// The loudness pass once the loudness is measured: the gain that brings it to the target, then the
// limiter (its output is kLookahead samples behind its input until flushed).
class LoudnessPass {
public:
    LoudnessPass(double integrated_lufs, double target_lufs);
    // Appends the limited output for `in` to `out`.
    void process(std::span<const float> in, std::vector<float>& out);
    // Appends the samples the limiter still holds.
    void flush(std::vector<float>& out);

private:
    float gain_;
    Limiter limiter_;
};

}  // namespace tavelin
