#include "output_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "ffmpeg.hpp"
#include "media_access.hpp"
#include "tavelin/text.hpp"

namespace tavelin {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000.0;

// Samples per frame of each encoding: the most a complete file's last packet may fall short.
double frame_samples(OutputKind kind) {
    switch (kind) {
        case OutputKind::Wav: return 1;
        case OutputKind::Flac: return 4608;
        case OutputKind::Mp3: return 1152;
        case OutputKind::Aac: return 1024;
        case OutputKind::Opus: return 960;
        case OutputKind::Vorbis: return 2048;
        case OutputKind::Remux: break;
    }
    return 2048;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

// The value of `key` in one "key=value|key=value" line of ffprobe's compact output.
std::optional<double> field(std::string_view line, std::string_view key) {
    for (size_t at = 0; at <= line.size();) {
        const size_t bar = std::min(line.find('|', at), line.size());
        const std::string_view item = line.substr(at, bar - at);
        if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') {
            const std::string value(item.substr(key.size() + 1));
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && *end == '\0') return v;
            return std::nullopt;
        }
        at = bar + 1;
    }
    return std::nullopt;
}

}  // namespace

Result<void> try_output_format(const fs::path& ffmpeg, const fs::path& file, const fs::path& output, OutputKind kind,
                               const fs::path& source) {
    auto enc = Encoder::open(ffmpeg, file, kind, source);
    if (!enc) return std::move(enc).error();
    const std::vector<float> silence(4800, 0.0f);
    auto written = enc->write_samples(silence);
    auto finished = written ? enc->finish() : Result<void>(written.error());
    if (finished) return ok();
    const std::string ext = output.filename().extension().native();
    const std::string as = ext.size() > 1 ? "a " + lossy_utf8(ext) + " file" : "a file without an extension";
    std::string why = replace_all(lossy_utf8(enc->errors()), lossy_utf8(file.native()), lossy_utf8(output.native()));
    if (why.empty()) why = finished.error().to_string();
    return Error("this recording cannot be written as " + as + ": " + why);
}

Result<void> check_written(const fs::path& ffprobe, const fs::path& file, OutputKind kind, uint64_t samples) {
    if (samples == 0) return ok();
    std::vector<std::string> args = {"-v", "error"};
    const auto only_the_file = local_file_input_args();
    args.insert(args.end(), only_the_file.begin(), only_the_file.end());
    args.insert(args.end(), {"-show_entries", "packet=codec_type,pts_time,duration_time", "-of", "compact=p=0",
                             path_arg(file)});
    auto out = run_collect(ffprobe, args);
    if (!out) return std::move(out).error().context("checking the written output: running ffprobe");
    if (!out->status.success())
        return Error("checking the written output: " + lossy_utf8(out->err.substr(0, out->err.find_last_not_of("\n") + 1)));

    bool any_audio = false, any_video = false;
    double audio_end = 0.0, video_end = 0.0;
    std::string_view text = out->out;
    while (!text.empty()) {
        const size_t nl = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(std::min(nl + 1, text.size()));
        const bool audio = line.starts_with("codec_type=audio|");
        const bool video = line.starts_with("codec_type=video|");
        if (!audio && !video) continue;
        const auto pts = field(line, "pts_time");
        if (!pts) continue;
        const double end = *pts + field(line, "duration_time").value_or(0.0);
        if (audio) {
            audio_end = any_audio ? std::max(audio_end, end) : end;
            any_audio = true;
        } else {
            video_end = any_video ? std::max(video_end, end) : end;
            any_video = true;
        }
    }
    double expected = static_cast<double>(samples) / kRate;
    if (kind == OutputKind::Remux && any_video) expected = std::min(expected, video_end);
    const OutputKind codec = kind == OutputKind::Remux ? remux_audio(file) : kind;
    const double slack = frame_samples(codec) / kRate + 0.002;
    if (!any_audio || audio_end + slack < expected)
        return Error("the written output is incomplete: it holds " + seconds(any_audio ? audio_end : 0.0) + " of " +
                     seconds(static_cast<double>(samples) / kRate) + " of audio");
    return ok();
}

}  // namespace tavelin
