// The repair a Recipe asks for, assembled in one place for a job and a preview alike: the network
// stages in their order, and the loudness pass's gain and limiter. Adding a stage is one edit here.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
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

class StageChain {
public:
    // Readies every stage `recipe` asks for, before any runs: the denoiser loads afresh, the others
    // load into `slots` on first use and return to a fresh stream's state. The first stage that
    // cannot load is the error.
    static Result<StageChain> assemble(const Recipe& recipe, StageSlots& slots);
    StageChain(StageChain&&) noexcept;
    StageChain& operator=(StageChain&&) noexcept;
    ~StageChain();

    // Runs each stage over one block of a stream; `last` finishes them. The outputs are kept between
    // blocks, so no block allocates.
    Result<std::span<const float>> run(std::span<const float> block, bool last);
    // Runs a whole signal through each stage in turn, in place; false when `cancel` is found set
    // after a stage.
    Result<bool> run_whole(std::vector<float>& x, const std::atomic<bool>& cancel);

private:
    StageChain();
    void add(Stage* stage);

    std::unique_ptr<Denoiser> denoiser_;
    std::vector<Stage*> stages_;
    std::vector<std::vector<float>> outs_;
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
