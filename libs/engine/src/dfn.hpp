// Background-noise removal with DeepFilterNet3.
#pragma once

#include <filesystem>
#include <memory>

#include "stage.hpp"

namespace tavelin {

class Denoiser final : public Stage {
public:
    static Result<std::unique_ptr<Denoiser>> load(const std::filesystem::path& models_dir, float limit_db);
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;
};

}  // namespace tavelin
