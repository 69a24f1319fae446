/*
 * Builds the JSON payloads of the worker's events, one function per event. Optional inputs arrive
 * as pointers or optionals, and each becomes JSON null when absent, so a payload always carries
 * the same set of members whatever succeeded.
 */
#include "worker/events.hpp"

#include "tavelin/text.hpp"

namespace tavelin::desktop {
namespace {

// A null pointer gives JSON null instead of leaving the member out.
Json text_or_null(const std::string* s) { return s ? Json(*s) : Json(nullptr); }
Json path_or_null(const std::filesystem::path* p) { return p ? Json(path_text(*p)) : Json(nullptr); }

}  // namespace

Json probe_json(const Probe& p) {
    Json o;
    o["duration_s"] = number_or_null(p.duration_s);
    o["sample_rate"] = p.sample_rate;
    o["channels"] = p.channels;
    o["audio_codec"] = p.audio_codec;
    // An audio-only file carries a null video_codec.
    o["video_codec"] = p.video_codec ? Json(*p.video_codec) : Json(nullptr);
    o["format_name"] = p.format_name;
    return o;
}

Json probed_event(uint64_t id, const std::filesystem::path* path, const Probe* probe, const std::string* error) {
    Json o;
    o["id"] = id;
    // Success is read from the probe pointer alone; callers pass a probe on success and an error
    // text on failure.
    o["ok"] = probe != nullptr;
    o["path"] = path_or_null(path);
    o["probe"] = probe ? probe_json(*probe) : Json(nullptr);
    o["error"] = text_or_null(error);
    return o;
}

Json progress_event(uint64_t id, double frac, Phase phase, uint64_t eta_s) {
    Json o;
    o["id"] = id;
    o["frac"] = number_or_null(frac);
    // Every phase other than Encode is reported as "process".
    o["phase"] = phase == Phase::Encode ? "encode" : "process";
    o["etaS"] = eta_s;
    return o;
}

Json done_event(const DoneEvent& d) {
    Json o;
    o["id"] = d.id;
    o["ok"] = d.ok;
    o["cancelled"] = d.cancelled;
    o["outPath"] = d.out_path ? Json(path_text(*d.out_path)) : Json(nullptr);
    o["wallS"] = d.wall_s ? number_or_null(*d.wall_s) : Json(nullptr);
    o["error"] = d.error ? Json(*d.error) : Json(nullptr);
    return o;
}

Json preview_event(uint64_t id, const std::filesystem::path* before, const std::filesystem::path* after, double start_s,
                   const std::string* error) {
    Json o;
    o["id"] = id;
    // ok needs both files; handle_preview passes both or neither.
    o["ok"] = before && after;
    o["beforePath"] = path_or_null(before);
    o["afterPath"] = path_or_null(after);
    o["startS"] = number_or_null(start_s);
    o["error"] = text_or_null(error);
    return o;
}

Json batch_progress_event(uint64_t id, size_t index, size_t total, const std::filesystem::path& path, bool ok,
                          const std::optional<std::string>& error) {
    Json o;
    o["id"] = id;
    // The batch loop counts index from 0, so the last of three inputs arrives as index 2 with
    // total 3.
    o["index"] = index;
    o["total"] = total;
    o["path"] = path_text(path);
    o["ok"] = ok;
    o["error"] = error ? Json(*error) : Json(nullptr);
    return o;
}

Json batch_done_event(uint64_t id, size_t done, size_t total, bool cancelled) {
    Json o;
    o["id"] = id;
    // done counts only successful items; failed ones are in total but not in done.
    o["done"] = done;
    o["total"] = total;
    o["cancelled"] = cancelled;
    return o;
}

}  // namespace tavelin::desktop
