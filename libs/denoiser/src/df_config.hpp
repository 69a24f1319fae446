// Typed reading of the bundle's configuration: the scalar values the runtime needs, and the model type.
#pragma once

#include <cstddef>
#include <string_view>

#include "ini.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// Scalar configuration of the networks and the signal processing, with its derived values.
struct DfConfig {
    std::size_t sr = 0;                // [df] sr, Hz
    std::size_t hop_size = 0;          // [df] hop_size, never 0
    std::size_t fft_size = 0;          // [df] fft_size
    std::size_t min_nb_erb_freqs = 0;  // [df] min_nb_erb_freqs
    std::size_t nb_erb = 0;            // [df] nb_erb
    std::size_t nb_df = 0;             // [df] nb_df
    std::size_t df_order = 0;          // [df] df_order, else [deepfilternet] df_order
    std::size_t conv_lookahead = 0;    // [deepfilternet] conv_lookahead
    std::size_t df_lookahead = 0;      // [df] df_lookahead, else [deepfilternet] df_lookahead
    float norm_alpha = 0.0f;           // [df] norm_alpha, else calc_norm_alpha(sr, hop_size, [df] norm_tau)

    std::size_t bins = 0;       // fft_size / 2 + 1
    std::size_t lookahead = 0;  // max(df_lookahead, conv_lookahead)
};

// Typed access to the two sections the runtime reads. Keeps pointers into the document, which
// must outlive it. Each read is separate so the caller decides the order in which keys are
// checked (the first failing key names the error).
class DfSections {
public:
    // Looks up "deepfilternet", then "df"; a missing section is an error.
    static Result<DfSections> find(const IniDocument& config);

    // Unsigned decimal (a leading "+" allowed) from [df] / [deepfilternet].
    Result<std::size_t> df_unsigned(std::string_view key) const;
    Result<std::size_t> net_unsigned(std::string_view key) const;
    // From [df], falling back to [deepfilternet] when [df] lacks the key ("df_order", "df_lookahead").
    Result<std::size_t> df_unsigned_or_net(std::string_view key) const;
    // Float from [df].
    Result<float> df_float(std::string_view key) const;
    // True when [df] has the key (used for "norm_alpha").
    bool df_has(std::string_view key) const;

    // Reads, in this order: sr, hop_size (0 is an error), fft_size, min_nb_erb_freqs, nb_erb, nb_df,
    // df_order, conv_lookahead, df_lookahead, then norm_alpha or (only when it is absent)
    // norm_tau (which must be a positive, finite number); fills the derived values.
    Result<DfConfig> read_config() const;

private:
    DfSections(const IniSection& df, const IniSection& net) : df_(&df), net_(&net) {}
    const IniSection* df_;
    const IniSection* net_;
};

// [train] model must be "deepfilternet3". Errors: "DeepFilterNet2 models are deprecated. Please use
// version v0.3.1 for these models." for "deepfilternet2", "Unsupported model type {}" otherwise, and
// a missing-section/key error when the value is absent.
Result<void> check_model_type(const IniDocument& config);

}  // namespace tavelin
