#include "output_kind.hpp"

#include "tavelin/text.hpp"

namespace tavelin {

std::optional<std::string> output_extension(const std::filesystem::path& output) {
    const std::string name = output.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

OutputKind output_kind(const std::filesystem::path& output, bool input_has_video) {
    const auto ext = output_extension(output);
    if (ext) {
        if (*ext == "wav") return OutputKind::Wav;
        if (*ext == "flac") return OutputKind::Flac;
        if (*ext == "mp3") return OutputKind::Mp3;
        if (*ext == "m4a" || *ext == "aac") return OutputKind::Aac;
    }
    return input_has_video ? OutputKind::Remux : OutputKind::Wav;
}

bool remux_faststart(const std::filesystem::path& output) {
    const auto ext = output_extension(output);
    return !ext || *ext == "mp4" || *ext == "m4v" || *ext == "mov";
}

}  // namespace tavelin
