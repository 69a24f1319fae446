/*
 * Runs the three networks frame by frame. Each hop is analysed per channel into a spectrum and
 * turned into features for the encoder. The encoder's SNR estimate then decides whether the frame
 * is zeroed, left as it is, or shaped by the ERB decoder's mask and possibly the deep-filter
 * decoder. Two rings of past spectra supply the delayed frames: the mask lands on the frame
 * conv_lookahead hops back, and the noisy reference for the post filter and the attenuation mix
 * lies lookahead hops back. create checks the networks' buffer sizes against the configuration,
 * then init sizes every buffer that process relies on.
 */
#include "tavelin/df_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>
#include <string>

#include "df_config.hpp"
#include "df_ops.hpp"
#include "df_state.hpp"
#include "streaming/streaming_model.hpp"
#include "streaming/streaming_session.hpp"

namespace tavelin {

namespace {

using streaming::kTimeDim;
using streaming::NetworkSpec;
using streaming::StreamingModel;
using streaming::StreamingSession;

constexpr int64_t S = kTimeDim;

// Encoder outputs, in the order the networks declare them.
enum EncOut { E0, E1, E2, E3, EMB, C0, LSNR };

// Maps the attenuation limit to a linear weight for the noisy spectrum. |dB| >= 100 means no mix,
// below 0.01 means pass-through (1), and anything else gives 10^(-|dB|/20), so 6 or -6 dB gives
// about 0.501.
std::optional<float> linear_limit(float db) {
    const float l = std::abs(db);
    if (l >= 100.0f) return std::nullopt;
    if (l < 0.01f) return 1.0f;
    return std::pow(10.0f, -l / 20.0f);
}

// The oldest entry becomes the newest slot, without allocating.
void rotate_oldest_to_back(std::deque<Spectrum>& h) {
    if (h.size() > 1) std::rotate(h.begin(), h.begin() + 1, h.end());
}

}  // namespace

struct DfRuntime::Impl {
    DfOptions options;
    DfConfig config;
    std::optional<float> lambda;
    std::unique_ptr<StreamingSession> enc, erb_dec, df_dec;
    // One analysis/synthesis state per channel, all built from the same configuration. Only state
    // 0's ERB widths are used for the mask.
    std::vector<DFState> states;
    Spectrum spectrum;                                  // [ch][bins]
    std::vector<std::complex<float>> complex_features;  // [ch][nb_df]
    std::vector<float> zero_mask;                       // [ch][nb_erb]
    // With df_order 5 and conv_lookahead 2, this holds 7 frames, and the masked frame is index 4,
    // two hops behind the newest.
    std::deque<Spectrum> masking_history;               // df_order + conv_lookahead, oldest first
    // Because create requires df_order > lookahead, its length is df_order, which matches the deep
    // filter's tap count.
    std::deque<Spectrum> noisy_history;                 // max(df_order, lookahead), oldest first
    // Frames that still carry signal after the input falls silent: the look-ahead plus the
    // analysis overlap. Silent frames are run normally until these have come out.
    size_t frames_in_flight = 0;
    size_t silent_frames = 0;  // consecutive silent frames, counted up to frames_in_flight
};

DfRuntime::DfRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DfRuntime::DfRuntime(DfRuntime&&) noexcept = default;
DfRuntime& DfRuntime::operator=(DfRuntime&&) noexcept = default;
DfRuntime::~DfRuntime() = default;

Result<DfRuntime> DfRuntime::create(DfParams params, const DfOptions& options) {
    auto im = std::make_unique<Impl>();
    im->options = options;
    if (options.channels == 0) return Error("the denoiser needs at least one channel");
    const auto ch = static_cast<int64_t>(options.channels);

    auto sections = DfSections::find(*params.config);
    if (!sections.ok()) return std::move(sections).error();
    const DfSections& sec = *sections;

    // Encoder.
    auto nb_erb = sec.df_unsigned("nb_erb");
    if (!nb_erb.ok()) return std::move(nb_erb).error();
    auto nb_df = sec.df_unsigned("nb_df");
    if (!nb_df.ok()) return std::move(nb_df).error();
    // Encoder inputs per channel: nb_erb ERB features, and nb_df complex features split into a
    // real plane and an imaginary plane.
    const auto erb = static_cast<int64_t>(*nb_erb), ndf = static_cast<int64_t>(*nb_df);
    NetworkSpec enc_spec{{{"feat_erb", {ch, 1, S, erb}}, {"feat_spec", {ch, 2, S, ndf}}},
                         {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
    auto enc = streaming::make_streaming(params.enc, enc_spec);
    if (!enc.ok()) return std::move(enc).error();

    // ERB decoder, with the mask reduction over channels wired onto its output.
    nb_erb = sec.df_unsigned("nb_erb");
    if (!nb_erb.ok()) return std::move(nb_erb).error();
    auto conv_ch = sec.net_unsigned("conv_ch");
    if (!conv_ch.ok()) return std::move(conv_ch).error();
    const auto cch = static_cast<int64_t>(*conv_ch);
    // The embedding width follows from the band count and conv channels: nb_erb 32 with conv_ch 64
    // gives 512.
    const int64_t emb_dim = erb * cch / 4;
    // MaskReduction maps one to one onto the streaming reduction, which is passed to the ERB
    // decoder's spec together with the channel count.
    streaming::Reduction reduction = options.mask_reduction == MaskReduction::Max    ? streaming::Reduction::Max
                                     : options.mask_reduction == MaskReduction::Mean ? streaming::Reduction::Mean
                                                                                     : streaming::Reduction::None;
    // Inputs are listed deepest first (emb, e3, e2, e1, e0). process copies the encoder outputs in
    // this same order, and the size checks below rely on it.
    NetworkSpec erb_spec{{{"emb", {ch, S, emb_dim}},
                          {"e3", {ch, cch, S, erb / 4}},
                          {"e2", {ch, cch, S, erb / 4}},
                          {"e1", {ch, cch, S, erb / 2}},
                          {"e0", {ch, cch, S, erb}}},
                         {"m"},
                         reduction,
                         ch};
    auto erb_dec = streaming::make_streaming(params.erb_dec, erb_spec);
    if (!erb_dec.ok()) return std::move(erb_dec).error();

    // Deep-filter decoder.
    for (const char* key : {"nb_erb", "nb_df"}) {
        auto r = sec.df_unsigned(key);
        if (!r.ok()) return std::move(r).error();
    }
    conv_ch = sec.net_unsigned("conv_ch");
    if (!conv_ch.ok()) return std::move(conv_ch).error();
    NetworkSpec df_spec{{{"emb", {ch, S, emb_dim}}, {"c0", {ch, cch, S, ndf}}}, {"coefs"}};
    auto df_dec = streaming::make_streaming(params.df_dec, df_spec);
    if (!df_dec.ok()) return std::move(df_dec).error();

    auto enc_s = StreamingSession::create(*enc);
    if (!enc_s.ok()) return std::move(enc_s).error();
    auto erb_s = StreamingSession::create(*erb_dec);
    if (!erb_s.ok()) return std::move(erb_s).error();
    auto df_s = StreamingSession::create(*df_dec);
    if (!df_s.ok()) return std::move(df_s).error();
    im->enc = std::move(*enc_s);
    im->erb_dec = std::move(*erb_s);
    im->df_dec = std::move(*df_s);

    // The remaining keys are read only after the networks are prepared, so a network error is
    // reported before a configuration error such as a bad norm_tau. The model type is checked
    // last.
    auto config = sec.read_config();
    if (!config.ok()) return std::move(config).error();
    im->config = *config;
    im->lambda = linear_limit(options.attenuation_limit_db);
    auto model_type = check_model_type(*params.config);
    if (!model_type.ok()) return std::move(model_type).error();

    const DfConfig& c = im->config;
    // The histories need a current frame and a noisy reference inside them.
    if (c.df_order == 0 || c.df_order <= c.lookahead)
        return Error("df_order " + std::to_string(c.df_order) + " must exceed the look-ahead " +
                     std::to_string(c.lookahead));
    // init creates further states only until there is one per channel, so this one is kept rather
    // than duplicated.
    auto first = DFState::create(c.sr, c.fft_size, c.hop_size, c.nb_erb, c.min_nb_erb_freqs);
    if (!first.ok()) return std::move(first).error();
    first->init_norm_states(c.nb_df);
    im->states.push_back(std::move(*first));

    // The networks must agree with the configuration, or the per-frame copies would overrun.
    if (im->enc->output(LSNR).empty()) return Error("the encoder's lsnr output is empty");
    // These sizes are exactly what process writes per frame: nb_erb floats and 2 * nb_df floats
    // per channel.
    if (im->enc->input(0).size() != options.channels * c.nb_erb ||
        im->enc->input(1).size() != options.channels * 2 * c.nb_df)
        return Error("the encoder's inputs do not match the configuration");
    for (size_t i = 0; i < im->erb_dec->input_count(); ++i) {
        // Uses the same pairing as the copy in process: input 0 takes emb, and inputs 1 to 4 take
        // e3, e2, e1, e0.
        const size_t from = i == 0 ? EMB : i == 1 ? E3 : i == 2 ? E2 : i == 3 ? E1 : E0;
        if (im->erb_dec->input(i).size() != im->enc->output(from).size())
            return Error("the ERB decoder's inputs do not match the encoder's outputs");
    }
    if (im->df_dec->input(0).size() != im->enc->output(EMB).size() ||
        im->df_dec->input(1).size() != im->enc->output(C0).size())
        return Error("the deep-filter decoder's inputs do not match the encoder's outputs");
    // process derives the mask's row count by dividing by nb_erb, so the size must be a whole
    // number of rows.
    if (im->erb_dec->output(0).size() % c.nb_erb != 0)
        return Error("the ERB decoder's mask does not match the configuration");

    DfRuntime rt(std::move(im));
    TAVELIN_TRY(rt.init());
    return rt;
}

Result<void> DfRuntime::init() {
    Impl& im = *impl_;
    const DfConfig& c = im.config;
    const size_t ch = im.options.channels;
    // Every history slot and the working spectrum start as all-zero spectra of ch * bins values,
    // so the first frames see zeros in place of earlier input.
    const Spectrum zeros(ch * c.bins, std::complex<float>(0.0f, 0.0f));
    im.masking_history.clear();
    im.masking_history.assign(c.df_order + c.conv_lookahead, zeros);
    im.noisy_history.assign(std::max(c.df_order, c.lookahead), zeros);
    while (im.states.size() < ch) {
        auto s = DFState::create(c.sr, c.fft_size, c.hop_size, c.nb_erb, c.min_nb_erb_freqs);
        if (!s.ok()) return std::move(s).error();
        s->init_norm_states(c.nb_df);
        im.states.push_back(std::move(*s));
    }
    im.spectrum = zeros;
    // At the start nothing is in flight: leading silence takes the shortcut straight away.
    const size_t overlap_frames = (c.fft_size - c.hop_size + c.hop_size - 1) / c.hop_size;
    im.frames_in_flight = c.lookahead + overlap_frames;
    im.silent_frames = im.frames_in_flight;
    im.complex_features.assign(ch * c.nb_df, std::complex<float>(0.0f, 0.0f));
    im.zero_mask.assign(ch * c.nb_erb, 0.0f);
    std::fill(im.enc->input(0).begin(), im.enc->input(0).end(), 0.0f);
    std::fill(im.enc->input(1).begin(), im.enc->input(1).end(), 0.0f);
    return ok();
}

Result<float> DfRuntime::process(std::span<const float> noisy, std::span<float> enhanced) {
    Impl& im = *impl_;
    const DfConfig& c = im.config;
    const DfOptions& o = im.options;
    const size_t ch = o.channels, hop = c.hop_size, bins = c.bins;
    if (noisy.size() != ch * hop || enhanced.size() != ch * hop)
        return Error("a frame must hold " + std::to_string(ch * hop) + " samples");

    // Digital silence: once the signal still in flight has come out, answer silence and leave every
    // state as it is. Earlier silent frames run normally, or the last samples before the silence
    // (and at the end of a stream, which the caller pads with zeros) would never be emitted.
    float energy = 0.0f;
    for (float x : noisy) energy += x * x;
    // Mean square over all channels: with one channel and hop 480, the summed energy must stay
    // below 4.8e-5.
    if (energy / static_cast<float>(noisy.size()) < 1e-7f) {
        if (im.silent_frames >= im.frames_in_flight) {
            std::fill(enhanced.begin(), enhanced.end(), 0.0f);
            return -15.0f;
        }
        // A silent frame still in flight counts up, and any louder frame resets the count. The
        // shortcut therefore starts only after frames_in_flight consecutive silent frames.
        ++im.silent_frames;
    } else {
        im.silent_frames = 0;
    }

    // The rings rotate before analysis, so the new spectrum fills the freed newest slot of both
    // histories while the rest move one step older.
    rotate_oldest_to_back(im.masking_history);
    rotate_oldest_to_back(im.noisy_history);
    for (size_t k = 0; k < ch; ++k)
        im.states[k].analyse_frame(noisy.subspan(k * hop, hop), std::span(im.spectrum).subspan(k * bins, bins));
    std::copy(im.spectrum.begin(), im.spectrum.end(), im.masking_history.back().begin());
    std::copy(im.spectrum.begin(), im.spectrum.end(), im.noisy_history.back().begin());

    // Pass-through still analyses the frame so both histories stay current. It then returns the
    // input samples unchanged and skips the networks.
    if (im.lambda && *im.lambda == 1.0f) {
        std::copy(noisy.begin(), noisy.end(), enhanced.begin());
        return 35.0f;
    }

    // Features straight into the encoder's inputs; the complex ones as [ch, 2, 1, nb_df].
    auto feat_erb = im.enc->input(0);
    auto feat_spec = im.enc->input(1);
    for (size_t k = 0; k < ch; ++k) {
        const auto row = std::span<const std::complex<float>>(im.spectrum).subspan(k * bins, bins);
        im.states[k].erb_features(row, c.norm_alpha, feat_erb.subspan(k * c.nb_erb, c.nb_erb));
        auto cf = std::span(im.complex_features).subspan(k * c.nb_df, c.nb_df);
        TAVELIN_TRY(im.states[k].complex_features(row, c.norm_alpha, cf));
        // Per channel, feat_spec holds nb_df real parts followed by nb_df imaginary parts, the
        // [2][nb_df] slice of [ch, 2, 1, nb_df].
        float* re = feat_spec.data() + k * 2 * c.nb_df;
        float* imag = re + c.nb_df;
        for (size_t f = 0; f < c.nb_df; ++f) {
            re[f] = cf[f].real();
            imag[f] = cf[f].imag();
        }
    }
    TAVELIN_TRY(im.enc->run());
    // Only the first lsnr value decides the branch for all channels; create ensures this output is
    // non-empty.
    const float lsnr = im.enc->output(LSNR)[0];

    std::span<const float> mask;
    size_t mask_rows = 0;
    bool apply_df = false;
    // There are three SNR bands. Below min_snr_db every ERB gain is 0 and no deep filter runs;
    // above max_erb_snr_db nothing is masked; in between the mask is computed, plus the deep
    // filter when lsnr <= max_df_snr_db. With the defaults -15/35/35, lsnr 10 uses both.
    if (lsnr < o.min_snr_db) {
        mask = im.zero_mask;
        mask_rows = ch;
    } else if (lsnr > o.max_erb_snr_db) {
        // Unmasked: the spectrum passes as it is.
    } else {
        const size_t from[] = {EMB, E3, E2, E1, E0};
        for (size_t i = 0; i < 5; ++i) {
            auto src = im.enc->output(from[i]);
            std::copy(src.begin(), src.end(), im.erb_dec->input(i).begin());
        }
        TAVELIN_TRY(im.erb_dec->run());
        mask = im.erb_dec->output(0);
        // The row count comes from the mask size, so apply_band_gains handles both a reduced mask
        // and one row per channel.
        mask_rows = mask.size() / c.nb_erb;
        if (lsnr <= o.max_df_snr_db) {
            auto emb = im.enc->output(EMB);
            auto c0 = im.enc->output(C0);
            std::copy(emb.begin(), emb.end(), im.df_dec->input(0).begin());
            std::copy(c0.begin(), c0.end(), im.df_dec->input(1).begin());
            TAVELIN_TRY(im.df_dec->run());
            apply_df = true;
        }
    }

    // The frame being output is conv_lookahead hops behind the newest. The mask is applied to it
    // in its history slot, and the result is copied into the working spectrum.
    Spectrum& current = im.masking_history[c.df_order - 1];
    if (mask_rows > 0) apply_band_gains(current, ch, mask, mask_rows, im.states[0].erb_widths());
    std::copy(current.begin(), current.end(), im.spectrum.begin());
    // The deep filter then rewrites the first nb_df bins from the unmasked noisy history, with the
    // oldest frame on tap 0.
    if (apply_df) TAVELIN_TRY(df(im.noisy_history, im.df_dec->output(0), c.nb_df, c.df_order, bins, im.spectrum));

    // The reference is lookahead hops behind the newest frame: with df_order 5 and lookahead 2, it
    // is index 2 of 5.
    const Spectrum& reference = im.noisy_history[std::max(c.df_order, c.lookahead) - 1 - c.lookahead];
    // The post filter runs only in the middle SNR band. The attenuation mix applies whenever a
    // limit is set, including to zeroed frames, where it restores lambda times the reference in
    // the zeroed bins.
    if (o.use_post_filter && lsnr >= o.min_snr_db && lsnr <= o.max_erb_snr_db)
        post_filter(reference, im.spectrum, o.post_filter_strength);
    if (im.lambda) mix_noisy(im.spectrum, reference, *im.lambda);

    for (size_t k = 0; k < ch; ++k)
        im.states[k].synthesise_frame(std::span<const std::complex<float>>(im.spectrum).subspan(k * bins, bins),
                                      enhanced.subspan(k * hop, hop));
    return lsnr;
}

std::size_t DfRuntime::hop_size() const { return impl_->config.hop_size; }
std::size_t DfRuntime::fft_size() const { return impl_->config.fft_size; }
std::size_t DfRuntime::lookahead() const { return impl_->config.lookahead; }
std::optional<float> DfRuntime::attenuation_lambda() const { return impl_->lambda; }

}  // namespace tavelin
