// Ffmpeg::probe: what ffprobe reports about an input.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "child_process.hpp"
#include "ffmpeg.hpp"
#include "media_access.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/json.hpp"
#include "tavelin/text.hpp"

namespace tavelin {

namespace fs = std::filesystem;

namespace {

using Json = json::Sorted;

// The code points of the Unicode White_Space property, as ranges and single values.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8 text and its length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    // Bytes are read as unsigned so the lead-byte comparisons do not depend on the signedness of
    // char.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    // The lead byte alone chooses the length: "é" is 0xC3 0xA9, giving (0x03 << 6) | 0x29 = 0xE9
    // and length 2.
    if (c < 0xE0) return {char32_t(c & 0x1F) << 6 | (b(i + 1) & 0x3F), 2};
    if (c < 0xF0) return {char32_t(c & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F), 3};
    return {
        char32_t(c & 0x07) << 18 | char32_t(b(i + 1) & 0x3F) << 12 | char32_t(b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F),
        4};
}

// Valid UTF-8 text without leading and trailing Unicode White_Space.
std::string trim_white_space(const std::string& s) {
    // begin stays npos until a non-space code point is found; end is the byte just past the last
    // one.
    size_t begin = std::string::npos, end = 0;
    for (size_t i = 0; i < s.size();) {
        const auto [c, len] = decode_at(s, i);
        if (!is_white_space(c)) {
            if (begin == std::string::npos) begin = i;
            end = i + len;
        }
        i += len;
    }
    // " ab\n" gives begin 1, end 3 and "ab"; empty or all-space text gives "".
    return begin == std::string::npos ? std::string() : s.substr(begin, end - begin);
}

// Null for a non-object or an absent key, so lookups on any JSON value need no type checks first.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Null unless the member is a JSON string; a number under the key is not converted.
const std::string* string_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A decimal floating-point number as a whole string, or none.
std::optional<double> parse_f64(const std::string& s) {
    // strtod would skip leading space, so it is refused here to keep the whole string the number.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hexadecimal floats
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Trailing text refuses the whole: "1.5s" gives none.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;  // out of range parses to ±inf or 0 like any float reader
}

// "+"? digits, fitting in 32 bits.
std::optional<uint32_t> parse_u32(const std::string& s) {
    // An empty string or a lone "+" has no digits and gives none.
    size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        // Checked after every digit, so v never exceeds 4294967295 * 10 + 9 and cannot overflow 64
        // bits; "4294967296" fails on its last digit.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

Result<Probe> parse_probe(const std::string& text) {
    // One message, with the place: callers show only the outermost one.
    auto parsed = json::parse<Json>(text);
    if (!parsed) return Error(parsed.error().to_string());
    const Json& root = parsed->value;
    static const Json kEmpty = Json::array();
    // A missing or non-array "streams" counts as no streams, which ends in the no-audio error.
    const Json& streams =
        (member(root, "streams") && member(root, "streams")->is_array()) ? *member(root, "streams") : kEmpty;
    const Json* audio = nullptr;
    const Json* video = nullptr;
    // The first audio stream is used, and the first video stream whose codec is not png, bmp, gif
    // or mjpeg, these being taken for cover pictures.
    for (const Json& s : streams) {
        const std::string* type = string_member(s, "codec_type");
        if (!type) continue;
        if (!audio && *type == "audio") audio = &s;
        if (!video && *type == "video") {
            const std::string* codec = string_member(s, "codec_name");
            const bool cover = codec && (*codec == "png" || *codec == "bmp" || *codec == "gif" || *codec == "mjpeg");
            if (!cover) video = &s;
        }
    }
    if (!audio) return Error("no audio stream in file");

    static const Json kNoFormat = Json::object();
    const Json* fmt = member(root, "format");
    // A missing "format" leaves duration and format name at their defaults.
    const Json& format = (fmt && fmt->is_object()) ? *fmt : kNoFormat;

    Probe p;
    // An unparsable duration gives 0.0; the sample rate arrives as a string and an unparsable one
    // gives 0.
    if (const std::string* d = string_member(format, "duration")) p.duration_s = parse_f64(*d).value_or(0.0);
    if (const std::string* r = string_member(*audio, "sample_rate")) p.sample_rate = parse_u32(*r).value_or(0);
    // Channels arrive as a JSON number; a negative or non-integer value leaves the default.
    if (const Json* c = member(*audio, "channels")) {
        if (c->is_number_unsigned())
            p.channels = static_cast<uint32_t>(c->get<uint64_t>());
        else if (c->is_number_integer() && c->get<int64_t>() >= 0)
            p.channels = static_cast<uint32_t>(static_cast<uint64_t>(c->get<int64_t>()));
    }
    if (const std::string* a = string_member(*audio, "codec_name")) p.audio_codec = *a;
    if (video) {
        const std::string* v = string_member(*video, "codec_name");
        // A video stream without a codec name still shows as "?".
        p.video_codec = v ? *v : std::string("?");
    }
    if (const std::string* f = string_member(format, "format_name")) p.format_name = *f;
    return p;
}

}  // namespace

// Probes with no stop signal, so only the child's end stops it.
Result<Probe> Ffmpeg::probe(const fs::path& input) const { return probe_input(*this, input, nullptr); }

Result<Probe> probe_input(const Ffmpeg& ffmpeg, const fs::path& input, const StopSignal* stop) {
    TAVELIN_TRY(check_input_path(input));
    // Only errors on stderr, only the listed fields, and JSON on stdout.
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-show_entries",
                                     "stream=index,codec_type,codec_name,sample_rate,channels,width,height",
                                     "-show_entries",
                                     "format=duration,format_name",
                                     "-of",
                                     "json"};
    // These arguments come before the input path, which is always last.
    const auto only_the_file = local_file_input_args();
    args.insert(args.end(), only_the_file.begin(), only_the_file.end());
    args.push_back(path_arg(input));
    auto out = run_collect(ffmpeg.ffprobe, args, stop);
    if (!out) return std::move(out).error().context("running ffprobe");
    if (!out->status.success()) {
        if (auto refused = refused_format_message(out->err)) return Error("ffprobe failed: " + *refused);
        // trim_white_space decodes without checking, so it is given lossy_utf8's text rather than
        // raw bytes.
        return Error("ffprobe failed: " + trim_white_space(lossy_utf8(out->err)));
    }
    // Only a successful run's stdout is parsed.
    return parse_probe(out->out);
}

}  // namespace tavelin
