/*
 * Defines the repair tool's schema and turns each call into an engine job. The arguments are
 * checked and mapped onto a Recipe. The output path is either the caller's or is derived from a
 * probe of the input. The engine then runs the job, and the call waits for it to finish. The
 * Engine is created on the first call that passes the argument checks, and is kept in the
 * handler's slot for later calls. Every failure, engine errors included, returns as an isError
 * reply and not as a protocol error.
 */
#include "repair_tool.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "model_dir.hpp"
#include "tavelin/text.hpp"

namespace tavelin::mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModelsMissing =
    "the Tavelin models are not installed. Open the Hollowick Tavelin app once and let it download its models, "
    "then retry.";

constexpr const char* kNulInPath = "paths must not contain a NUL character";
constexpr const char* kLoudnessRange = "loudness must be a target between -70 and 0 LUFS (0 skips normalization)";

// A target the meter and the gain can meet: finite and within the meter's useful range.
bool loudness_in_range(double lufs) { return std::isfinite(lufs) && lufs >= -70.0 && lufs <= 0.0; }

Json property(const char* type, const char* description) { return Json{{"description", description}, {"type", type}}; }

// A value of the wrong type, e.g. "denoise":"no", silently falls back to the default.
bool bool_arg(const Json& args, const char* key, bool fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// True when writing `output` would overwrite `input`: the same file by any name or link.
bool names_same_file(const fs::path& input, const fs::path& output) {
    std::error_code ec;
    const bool same = fs::equivalent(input, output, ec);
    return !ec && same;
}

// A failed creation leaves the slot empty, so the next call tries again and models installed later
// need no restart. The chosen directory is logged to stderr because stdout carries the protocol.
Result<Engine*> engine_for_call(std::optional<Engine>& slot) {
    if (slot) return &*slot;
    const auto dir = locate_model_dir();
    if (!dir) return Error(kModelsMissing);
    auto created = Engine::create(*dir);
    if (!created) return std::move(created).error();
    const std::string line = "[tavelin-mcp] models " + path_text(*dir) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    slot.emplace(std::move(*created));
    return &*slot;
}

}  // namespace

ToolDef repair_audio_tool() {
    ToolDef tool;
    tool.name = "repair_audio";
    tool.description =
        "Clean up a voice recording (wav, mp3, m4a, flac, ogg, or a video file): auto-detect and remove mains hum, "
        "denoise with DeepFilterNet3, optionally apply studio enhancement (MossFormer2) for badly degraded audio, "
        "regenerate the voice through a neural codec (VoxCPM2 VAE upsampler, on by default), and normalize loudness "
        "for publishing. Writes the repaired copy and returns its path. The original file is never modified.";
    tool.input_schema =
        Json{{"type", "object"},
             {"properties",
              {{"path",
                property("string", "Absolute path of the recording (audio, or video whose voice track needs repair).")},
               {"output_path", property("string",
                                        "Where to write the repaired file. Default: '<name> (repaired).<ext>' next to "
                                        "the original (wav for audio inputs).")},
               {"denoise", property("boolean", "Remove background noise. Default true.")},
               {"dehum", property("boolean", "Remove mains hum. Default true.")},
               {"enhance", property("boolean",
                                    "Studio enhancement for badly degraded audio (slower, replaces denoise). Default "
                                    "false.")},
               {"upsample", property("boolean",
                                     "Regenerate the voice through a neural codec (VoxCPM2 VAE) for a smoother, fuller "
                                     "sound. Default true.")},
               {"loudness", property("number",
                                     "Target integrated LUFS, e.g. -16 for podcasts. Default -16. Pass 0 to skip "
                                     "normalization.")}}},
             {"required", Json::array({"path"})}};
    return tool;
}

// Enhance replaces denoise, so denoise is forced off whenever enhance is set. A loudness of 0
// leaves recipe.loudness unset; any other number is stored as given, and repair() range-checks it.
// For example, {"enhance":true} gives studio on, denoise off, dehum and upsampler on, and loudness
// -16.
Recipe recipe_from_arguments(const Json& args) {
    const bool enhance = bool_arg(args, "enhance", false);
    const bool denoise = bool_arg(args, "denoise", true) && !enhance;
    double loudness = -16.0;
    if (const auto it = args.find("loudness"); it != args.end() && it->is_number()) loudness = it->get<double>();

    Recipe r;
    if (loudness != 0.0) r.loudness = loudness;
    if (denoise) r.denoise = 100.0f;
    r.dehum = bool_arg(args, "dehum", true);
    r.studio = enhance;
    r.bandwidth = false;
    r.upsampler = bool_arg(args, "upsample", true);
    return r;
}

// Audio inputs always get wav. A video keeps its own extension, or gets mp4 when the extension is
// missing or just a dot. For example, /a/talk.mov probed as video gives "/a/talk (repaired).mov",
// while /a/talk.mp3 gives "/a/talk (repaired).wav".
fs::path default_output_path(const fs::path& input, const Probe& probe) {
    const std::string stem = lossy_utf8(input.stem().native());
    std::string ext = "wav";
    if (probe.video_codec) {
        const std::string own = input.extension().native();
        ext = own.size() > 1 ? lossy_utf8(own.substr(1)) : std::string("mp4");
    }
    fs::path out = input;
    out.replace_filename(stem + " (repaired)." + ext);
    return out;
}

// The cheap checks come first (argument shape, NUL, existence, loudness range), so bad arguments
// are reported without loading any models.
ToolReply repair(std::optional<Engine>& slot, const Json& arguments) {
    if (!arguments.is_object()) return ToolReply::failure("missing required argument: path");
    const auto path_it = arguments.find("path");
    if (path_it == arguments.end() || !path_it->is_string()) {
        return ToolReply::failure("missing required argument: path");
    }
    const std::string& path_arg = path_it->get_ref<const std::string&>();
    // The system calls would read such a path only up to the NUL: another file than the one named.
    if (path_arg.find('\0') != std::string::npos) return ToolReply::failure(kNulInPath);
    const fs::path input(path_arg);
    std::error_code ec;
    // is_regular_file follows symlinks, so a link to a file is accepted. A directory and a missing
    // path both read as "file not found".
    if (!fs::is_regular_file(input, ec)) return ToolReply::failure("file not found: " + path_arg);

    const Recipe recipe = recipe_from_arguments(arguments);
    if (recipe.loudness && !loudness_in_range(*recipe.loudness)) return ToolReply::failure(kLoudnessRange);

    auto engine = engine_for_call(slot);
    if (!engine) return ToolReply::failure(engine.error().outermost());

    // Only the default output's name needs the probe here; otherwise the engine probes the input
    // while its decoder is already reading. A call that fails still answers as if the input had
    // been probed first: an input ffprobe cannot read gives the probe's outermost message.
    std::optional<Probe> probe;
    // Probes only when no probe has been made yet. When that probe fails, its message replaces the
    // given text; when it succeeds, its result is discarded.
    const auto failure_after_probe = [&](std::string text) {
        if (!probe) {
            if (auto probed = (*engine)->ffmpeg().probe(input); !probed) text = probed.error().outermost();
        }
        return ToolReply::failure(std::move(text));
    };
    fs::path output;
    if (const auto it = arguments.find("output_path"); it != arguments.end() && it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) return failure_after_probe(kNulInPath);
        output = fs::path(text);
    } else {
        // The derived name depends on whether the input has a video stream, so this branch must
        // probe first.
        auto probed = (*engine)->ffmpeg().probe(input);
        if (!probed) return ToolReply::failure(probed.error().outermost());
        probe = std::move(*probed);
        output = default_output_path(input, *probe);
    }
    // Runs for both a caller-given output and a derived one.
    if (names_same_file(input, output)) {
        return failure_after_probe("the output path names the input file itself; the original is never modified");
    }

    Job job;
    job.recipe = recipe;
    job.input = input;
    job.output = output;
    job.probe = probe;  // the engine need not probe the same file again
    // Nothing here ever sets the flag.
    const std::atomic<bool> cancel{false};
    const auto run = (*engine)->run(job, {}, cancel);  // no progress to follow: the run need not wait for its probe
    // The whole chain, so a failure keeps its cause ("creating output file: Permission denied").
    if (!run) return failure_after_probe(run.error().to_string());
    if (!*run) return ToolReply::failure("the repair was cancelled");
    return ToolReply::success("Repaired recording written to " + path_text(output));
}

// The tool name is ignored, because call_tool has already matched it against the tools that were
// registered.
ToolReply RepairHandler::operator()(const std::string&, const Json& arguments) { return repair(engine_, arguments); }

}  // namespace tavelin::mcp
