// Codec re-synthesis through the VoxCPM2 VAE.
#pragma once

#include <filesystem>
#include <memory>

#include "stage.hpp"

namespace tavelin {

class Upsampler final : public Stage {
public:
    static Result<std::unique_ptr<Upsampler>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;
};

}  // namespace tavelin
