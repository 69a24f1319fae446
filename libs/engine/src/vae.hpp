// Codec re-synthesis through the VoxCPM2 VAE: each window is decimated to 16 kHz, encoded to a
// latent sequence and decoded straight back to 48 kHz audio, which replaces the input.
#pragma once

#include <array>
#include <filesystem>
#include <memory>

#include "session.hpp"
#include "stage.hpp"
#include "windowing.hpp"

namespace tavelin {

class Upsampler final : public Stage {
public:
    static constexpr const char* kEncoderFile = "voxcpm2_vae_encoder.onnx";
    static constexpr const char* kDecoderFile = "voxcpm2_vae_decoder.onnx";
    static constexpr size_t kTaps = 121;
    static constexpr size_t kDecimated = 64000;  // 4 s at 16 kHz

    static Result<std::unique_ptr<Upsampler>> load(const std::filesystem::path& models_dir);
    void reset();
    Result<void> push(std::span<const float> in, std::vector<float>& out) override;
    Result<void> finish(std::vector<float>& out) override;

    // One window of 192,000 samples in, 192,000 decoded samples out.
    Result<std::vector<float>> process_window(std::span<const float> window);

    // Blackman-windowed sinc low-pass at 7.6 kHz, unit gain at 0 Hz, symmetric.
    static std::array<float, kTaps> design_taps();
    // Low-pass and keep every third sample; the window is silent beyond its ends.
    static std::vector<float> decimate(std::span<const float> window, const std::array<float, kTaps>& taps);

private:
    Upsampler(std::unique_ptr<Session> encoder, std::unique_ptr<Session> decoder);

    std::unique_ptr<Session> encoder_;
    std::unique_ptr<Session> decoder_;
    std::array<float, kTaps> taps_;
    Windowing windows_;
};

}  // namespace tavelin
