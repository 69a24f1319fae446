// MossFormer2 stages: studio speech enhancement and bandwidth super-resolution.
#pragma once

#include <filesystem>
#include <memory>

#include "stage.hpp"

namespace tavelin {

class SeEnhancer final : public Stage {
public:
    static Result<std::unique_ptr<SeEnhancer>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;
};

class SrEnhancer final : public Stage {
public:
    static Result<std::unique_ptr<SrEnhancer>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;
};

}  // namespace tavelin
