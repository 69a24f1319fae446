// Batches: one recipe, many inputs, one output folder.
#include <algorithm>
#include <array>
#include <string_view>

#include "worker/tavelin.hpp"
#include "tavelin/text.hpp"

namespace tavelin::desktop {
namespace {

constexpr std::array<std::string_view, 7> kKeptExtensions = {"flac", "wav", "mp3", "m4a", "mp4", "mkv", "mov"};

// The video codecs (as ffprobe names them) that ffmpeg's MP4 muxer takes; anything else, VP8 or
// Theora say, makes the remux fail.
constexpr std::array<std::string_view, 13> kMp4VideoCodecs = {"h264",  "hevc", "mpeg4",    "mpeg2video", "mpeg1video",
                                                              "mjpeg", "png",  "jpeg2000", "vc1",        "dirac",
                                                              "tscc2", "vp9",  "av1"};

// Containers whose usual video MP4 cannot hold (VP8 in WebM, Theora in Ogg, old codecs in AVI, FLV
// and ASF) and that ffmpeg writes under these names; such a video keeps its container, any other
// goes into Matroska, which takes every codec.
constexpr std::array<std::string_view, 7> kOwnVideoContainers = {"webm", "ogv", "ogg", "avi", "flv", "wmv", "asf"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The last normal component of `p` (trailing separators and "." ignored); none for an empty path,
// a root, or a path ending in "..".
std::optional<std::string> file_name(const std::filesystem::path& p) {
    std::optional<std::string> last;
    const std::string& s = p.native();
    size_t pos = 0;
    while (pos <= s.size()) {
        const size_t end = std::min(s.find('/', pos), s.size());
        const std::string part = s.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::string batch_output_name(const std::filesystem::path& input, const std::optional<Engine>& engine,
                              const Result<Probe>* probed) {
    std::string stem = "recording";
    std::optional<std::string> ext;
    if (const auto name = file_name(input)) {
        const size_t dot = name->rfind('.');
        if (dot == std::string::npos || dot == 0) {
            stem = lossy_utf8(*name);
        } else {
            stem = lossy_utf8(name->substr(0, dot));
            const std::string e = name->substr(dot + 1);
            if (is_valid_utf8(e)) {
                std::string lower;
                for (char ch : e) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
                ext = lower;
            }
        }
    }
    std::string out_ext = "m4a";
    if (ext && one_of(kKeptExtensions, *ext)) {
        out_ext = *ext;
    } else if (engine) {
        const Result<Probe> probe = probed ? *probed : engine->ffmpeg().probe(input);
        if (probe && probe->video_codec) {
            // The engine gives the voice the codec the container takes (Opus in WebM, ...).
            if (one_of(kMp4VideoCodecs, *probe->video_codec))
                out_ext = "mp4";
            else
                out_ext = ext && one_of(kOwnVideoContainers, *ext) ? *ext : "mkv";
        }
    }
    return stem + " (repaired)." + out_ext;
}

namespace tavelin {

void handle_batch(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Batch& c) {
    set_status(host, status, "working");
    size_t done = 0;
    bool cancelled = false;
    const size_t total = c.inputs.size();
    for (size_t i = 0; i < total; ++i) {
        if (c.cancel->load()) {
            cancelled = true;
            break;
        }
        const auto& input = c.inputs[i];
        // One probe serves the output's name, the job's own check and the engine.
        std::optional<Result<Probe>> probe;
        if (engine) probe = engine->ffmpeg().probe(input);
        const std::filesystem::path output = c.out_dir / batch_output_name(input, engine, probe ? &*probe : nullptr);
        const DoneEvent outcome = do_job(host, engine, c.id, input, output, c.recipe, *c.cancel, std::move(probe));
        if (outcome.cancelled) {
            cancelled = true;
            break;
        }
        host.emit("tavelin:batch-progress",
                  to_compact(batch_progress_event(c.id, i, total, input, outcome.ok, outcome.error)));
        if (outcome.ok) ++done;
    }
    host.emit("tavelin:batch-done", to_compact(batch_done_event(c.id, done, total, cancelled)));
    set_status(host, status, "ready");
}

}  // namespace tavelin
}  // namespace tavelin::desktop
