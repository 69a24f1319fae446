// The encoding of an output file, chosen from its extension and whether the input has video.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavelin {

enum class OutputKind { Wav, Flac, Mp3, Aac, Remux };

// The ASCII-lower-cased text after the last "." of the final component; none when the component
// is not an ordinary name, has no "." past its first character, or the text is not valid UTF-8.
std::optional<std::string> output_extension(const std::filesystem::path& output);

OutputKind output_kind(const std::filesystem::path& output, bool input_has_video);

// Whether a remux to `output` moves the index to the front (mp4/m4v/mov, or no usable extension)
// rather than copying subtitles.
bool remux_faststart(const std::filesystem::path& output);

}  // namespace tavelin
