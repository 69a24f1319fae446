// Typed reading of the bundle's configuration.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "df_state.hpp"
#include "df_config.hpp"

namespace tavelin {

namespace {

// Section names as they appear in config.ini; they also appear in the error texts.
constexpr const char* kDf = "df";
constexpr const char* kNet = "deepfilternet";

Error missing_section(std::string_view section) {
    return Error("config.ini has no section [" + std::string(section) + "]");
}

Error missing_key(std::string_view section, std::string_view key) {
    return Error("config.ini has no key \"" + std::string(key) + "\" in section [" + std::string(section) + "]");
}

Error bad_value(std::string_view section, std::string_view key, const std::string& value, const std::string& why) {
    return Error("invalid value \"" + value + "\" for \"" + std::string(key) + "\" in section [" +
                 std::string(section) + "]: " + why);
}

// Unsigned decimal, an optional leading "+"; the failure texts name the fault.
Result<std::size_t> parse_unsigned(std::string_view text) {
    // An empty value and a lone "+" are both rejected before any digit is read, each with its own
    // text.
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying: value * 10 + d fits in 64 bits only when value <=
        // (max - d) / 10. For example, 18446744073709551616 fails on its final digit instead of
        // wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return Error("number too large to fit in target type");
        }
        value = value * 10 + d;
    }
    // Where size_t is narrower than 64 bits, this second check rejects values that fit only the
    // wider accumulator.
    if (value > std::numeric_limits<std::size_t>::max()) return Error("number too large to fit in target type");
    return static_cast<std::size_t>(value);
}

// Decimal floating-point text (sign, exponent, "inf" and "nan" allowed), locale-independent.
Result<float> parse_float(std::string_view text) {
    if (text.empty()) return Error("cannot parse float from empty string");
    std::string_view body = text;
    // std::from_chars takes no leading "+", so one is stripped by hand. A second sign right after
    // it, as in "+-1", is refused so that the stripped text cannot turn negative.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '-' || body.front() == '+') return Error("invalid float literal");
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) return Error("number out of range for a 32-bit float");
    // The whole text must be consumed: "1.5x" parses 1.5 but leaves "x", so it fails as an invalid
    // literal.
    if (ec != std::errc{} || end != body.data() + body.size()) return Error("invalid float literal");
    return value;
}

// A missing key and an unparsable value produce different texts; the latter quotes the raw value
// and the parser's reason.
Result<std::size_t> read_unsigned(const IniSection& section, std::string_view name, std::string_view key) {
    const std::string* value = section.get(key);
    if (value == nullptr) return missing_key(name, key);
    auto parsed = parse_unsigned(*value);
    if (!parsed.ok()) return bad_value(name, key, *value, parsed.error().outermost());
    return parsed;
}

}  // namespace

// [deepfilternet] is checked first, so when both sections are missing the error names that one.
Result<DfSections> DfSections::find(const IniDocument& config) {
    const IniSection* net = config.section(kNet);
    if (net == nullptr) return missing_section(kNet);
    const IniSection* df = config.section(kDf);
    if (df == nullptr) return missing_section(kDf);
    return DfSections(*df, *net);
}

Result<std::size_t> DfSections::df_unsigned(std::string_view key) const { return read_unsigned(*df_, kDf, key); }

Result<std::size_t> DfSections::net_unsigned(std::string_view key) const { return read_unsigned(*net_, kNet, key); }

// [df] wins whenever it has the key, even when its value fails to parse. [deepfilternet] is
// consulted only when [df] lacks the key.
Result<std::size_t> DfSections::df_unsigned_or_net(std::string_view key) const {
    if (df_->get(key) != nullptr) return read_unsigned(*df_, kDf, key);
    if (net_->get(key) != nullptr) return read_unsigned(*net_, kNet, key);
    return Error("config.ini has no key \"" + std::string(key) + "\" in section [df] or [deepfilternet]");
}

Result<float> DfSections::df_float(std::string_view key) const {
    const std::string* value = df_->get(key);
    if (value == nullptr) return missing_key(kDf, key);
    auto parsed = parse_float(*value);
    if (!parsed.ok()) return bad_value(kDf, key, *value, parsed.error().outermost());
    return parsed;
}

bool DfSections::df_has(std::string_view key) const { return df_->get(key) != nullptr; }

Result<DfConfig> DfSections::read_config() const {
    DfConfig c;
    // Moves a failed read's error out, or stores the value. With TAVELIN_TRY, the first failing
    // key returns at once, which keeps the documented key order.
    const auto read = [](Result<std::size_t> r, std::size_t& out) -> Result<void> {
        if (!r.ok()) return std::move(r).error();
        out = r.value();
        return ok();
    };
    TAVELIN_TRY(read(df_unsigned("sr"), c.sr));
    TAVELIN_TRY(read(df_unsigned("hop_size"), c.hop_size));
    // The key is present here because the read above succeeded. A nonzero hop_size matters later,
    // where it is used as a divisor.
    if (c.hop_size == 0) return bad_value(kDf, "hop_size", *df_->get("hop_size"), "must be greater than 0");
    TAVELIN_TRY(read(df_unsigned("fft_size"), c.fft_size));
    TAVELIN_TRY(read(df_unsigned("min_nb_erb_freqs"), c.min_nb_erb_freqs));
    TAVELIN_TRY(read(df_unsigned("nb_erb"), c.nb_erb));
    TAVELIN_TRY(read(df_unsigned("nb_df"), c.nb_df));
    TAVELIN_TRY(read(df_unsigned_or_net("df_order"), c.df_order));
    TAVELIN_TRY(read(net_unsigned("conv_lookahead"), c.conv_lookahead));
    TAVELIN_TRY(read(df_unsigned_or_net("df_lookahead"), c.df_lookahead));
    // An explicit norm_alpha takes precedence and is used as given; norm_tau is read only when
    // norm_alpha is absent.
    if (df_has("norm_alpha")) {
        auto alpha = df_float("norm_alpha");
        if (!alpha.ok()) return std::move(alpha).error();
        c.norm_alpha = alpha.value();
    } else {
        auto tau = df_float("norm_tau");
        if (!tau.ok()) return std::move(tau).error();
        // A time constant that is not a positive number of seconds gives no smoothing factor below 1.
        if (!(std::isfinite(*tau) && *tau > 0.0f)) {
            return bad_value(kDf, "norm_tau", *df_->get("norm_tau"), "must be a positive, finite number of seconds");
        }
        c.norm_alpha = calc_norm_alpha(c.sr, c.hop_size, tau.value());
    }
    // Derived values: fft_size 960 gives 481 bins, and df_lookahead 2 with conv_lookahead 3 gives
    // lookahead 3.
    c.bins = c.fft_size / 2 + 1;
    c.lookahead = std::max(c.df_lookahead, c.conv_lookahead);
    return c;
}

// Only the exact text "deepfilternet3" passes, so a difference in case makes the model
// unsupported.
Result<void> check_model_type(const IniDocument& config) {
    const IniSection* train = config.section("train");
    if (train == nullptr) return missing_section("train");
    const std::string* model = train->get("model");
    if (model == nullptr) return missing_key("train", "model");
    if (*model == "deepfilternet3") return ok();
    if (*model == "deepfilternet2") {
        return Error("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    }
    return Error("Unsupported model type " + *model);
}

}  // namespace tavelin
