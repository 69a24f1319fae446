// MossFormer2 stages: studio speech enhancement (a spectral mask from log-mel features) and
// bandwidth super-resolution (generated treble merged above the recording's own band edge).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "dsp.hpp"
#include "session.hpp"
#include "stage.hpp"
#include "windowing.hpp"

namespace tavelin {

class SeEnhancer final : public Stage {
public:
    static constexpr const char* kModelFile = "mossformer2_se_48k.onnx";

    static Result<std::unique_ptr<SeEnhancer>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;

    // One window of 192,000 samples in, 192,000 enhanced samples out.
    Result<std::vector<float>> process_window(std::span<const float> window);

private:
    SeEnhancer(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
    SeFeatures features_;
    SeStft stft_;
    Windowing windows_;
};

class SrEnhancer final : public Stage {
public:
    static constexpr const char* kMelModelFile = "mossformer2_sr_48k_m.onnx";
    static constexpr const char* kGeneratorModelFile = "mossformer2_sr_48k_g.onnx";
    static constexpr size_t kHeadLimit = 720000;  // 15 s for the band-edge detection

    static Result<std::unique_ptr<SrEnhancer>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;

    // One window of 192,000 samples in, 192,000 samples of generated full-band audio out.
    Result<std::vector<float>> process_window(std::span<const float> window);

    std::optional<double> cutoff_hz() const { return cutoff_; }
    size_t head_size() const { return head_.size(); }

private:
    SrEnhancer(std::unique_ptr<Session> mel, std::unique_ptr<Session> generator);
    Windowing::EmitFn merge_into(std::vector<float>& out);

    std::unique_ptr<Session> mel_session_;
    std::unique_ptr<Session> generator_session_;
    SeFeatures features_;
    Windowing windows_;
    std::vector<float> dry_;
    std::vector<float> head_;
    std::optional<double> cutoff_;
    uint64_t dry_base_ = 0;
    bool first_ = true;
};

}  // namespace tavelin
