// Background-noise removal with DeepFilterNet3: the streaming runtime wrapped in the stage shape,
// with the runtime's start-up delay dropped and the end flushed, so output k answers input k.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "stage.hpp"
#include "tavelin/df_runtime.hpp"

namespace tavelin {

class Denoiser final : public Stage {
public:
    // Reads "DeepFilterNet3_onnx.tar.gz" from `models_dir`; `limit_db` is the attenuation limit.
    static Result<std::unique_ptr<Denoiser>> load(const std::filesystem::path& models_dir, float limit_db);
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;
    // Runs every whole hop held in `pending` and appends the aligned output.
    Result<void> process_pending(std::vector<float>& out);

    std::size_t hop() const { return hop_; }
    std::size_t delay() const { return delay_; }

private:
    explicit Denoiser(DfRuntime runtime);

    DfRuntime runtime_;
    std::vector<float> pending_;
    std::vector<float> output_frame_;
    std::size_t hop_ = 0;
    std::size_t delay_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t emitted_ = 0;
    std::size_t to_skip_ = 0;
};

}  // namespace tavelin
