/*
 * Turns an output name into an encoding. The lower-cased extension is matched first against
 * audio-only names, which win even over an input with video. After that, video input means a
 * remux, container names pick the audio codec they take, and anything else becomes WAV.
 */
#include "output_kind.hpp"

#include "tavelin/text.hpp"

namespace tavelin {

std::optional<std::string> output_extension(const std::filesystem::path& output) {
    const std::string name = output.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    // A leading dot alone, as in ".wav", gives no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        // Only ASCII letters change; the bytes of other UTF-8 characters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

namespace {

// Extensions whose encoding does not depend on the input.
std::optional<OutputKind> audio_only_kind(const std::optional<std::string>& ext) {
    if (!ext) return std::nullopt;
    if (*ext == "wav") return OutputKind::Wav;
    if (*ext == "flac") return OutputKind::Flac;
    if (*ext == "mp3") return OutputKind::Mp3;
    if (*ext == "m4a" || *ext == "aac") return OutputKind::Aac;
    if (*ext == "opus") return OutputKind::Opus;
    if (*ext == "oga") return OutputKind::Vorbis;
    return std::nullopt;
}

}  // namespace

OutputKind output_kind(const std::filesystem::path& output, bool input_has_video) {
    const auto ext = output_extension(output);
    if (const auto kind = audio_only_kind(ext)) return *kind;
    // Reached only for names that are not audio-only, so "clip.mp4" with video remuxes while
    // "clip.m4a" encodes AAC.
    if (input_has_video) return OutputKind::Remux;
    if (ext) {
        if (*ext == "webm") return OutputKind::Opus;
        if (*ext == "ogg" || *ext == "ogv") return OutputKind::Vorbis;
        if (*ext == "mp4" || *ext == "m4v" || *ext == "m4b" || *ext == "3gp" || *ext == "3g2") return OutputKind::Aac;
    }
    return OutputKind::Wav;
}

bool kind_fixed_by_name(const std::filesystem::path& output) {
    return audio_only_kind(output_extension(output)).has_value();
}

OutputKind remux_audio(const std::filesystem::path& output) {
    const auto ext = output_extension(output);
    if (ext && *ext == "webm") return OutputKind::Opus;
    if (ext && (*ext == "ogg" || *ext == "ogv")) return OutputKind::Vorbis;
    return OutputKind::Aac;
}

bool remux_faststart(const std::filesystem::path& output) {
    const auto ext = output_extension(output);
    // A name without a usable extension is treated like mp4.
    return !ext || *ext == "mp4" || *ext == "m4v" || *ext == "mov";
}

}  // namespace tavelin
