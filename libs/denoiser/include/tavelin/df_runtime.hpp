// The DeepFilterNet3 denoiser in streaming form: one hop of samples per channel in, one hop of
// enhanced samples out, delayed by (fft_size - hop_size) + lookahead * hop_size samples.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "tavelin/df_params.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// How the ERB mask is combined across channels.
enum class MaskReduction { None = 0, Max = 1, Mean = 2 };

struct DfOptions {
    std::size_t channels = 1;
    float post_filter_strength = 0.0f;
    float attenuation_limit_db = 100.0f;  // sign ignored; >= 100 means no limit
    float min_snr_db = -15.0f;
    float max_erb_snr_db = 35.0f;
    float max_df_snr_db = 35.0f;
    MaskReduction mask_reduction = MaskReduction::Mean;
    bool use_post_filter = false;
};

class DfRuntime {
public:
    // Prepares the three networks of the bundle as streaming models, reads the configuration and
    // checks the model type. Network errors pass through with the engine's own text.
    static Result<DfRuntime> create(DfParams params, const DfOptions& options);

    DfRuntime(DfRuntime&&) noexcept;
    DfRuntime& operator=(DfRuntime&&) noexcept;
    ~DfRuntime();

    // noisy and enhanced: channels * hop_size samples, channel after channel. Returns the frame's
    // local SNR estimate in dB (35 in pass-through). A silent frame (mean square below 1e-7) that
    // follows enough silent frames for nothing to be in flight any more gives zeros and -15 and
    // changes no state.
    Result<float> process(std::span<const float> noisy, std::span<float> enhanced);

    std::size_t hop_size() const;
    std::size_t fft_size() const;
    std::size_t lookahead() const;
    // The linear attenuation limit: none without a limit, 1 for pass-through.
    std::optional<float> attenuation_lambda() const;

private:
    struct Impl;
    explicit DfRuntime(std::unique_ptr<Impl> impl);
    Result<void> init();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavelin
