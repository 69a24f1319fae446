// The encoding of an output file, chosen from its extension and whether the input has video.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavelin {

// Wav is 16-bit PCM (also the fallback for audio written under an unknown extension); Opus and
// Vorbis are what Ogg and WebM files take; Remux copies the input's video beside the voice.
enum class OutputKind { Wav, Flac, Mp3, Aac, Opus, Vorbis, Remux };

// The ASCII-lower-cased text after the last "." of the final component; none when the component
// is not an ordinary name, has no "." past its first character, or the text is not valid UTF-8.
std::optional<std::string> output_extension(const std::filesystem::path& output);

OutputKind output_kind(const std::filesystem::path& output, bool input_has_video);

// True when the extension alone fixes the encoding, into a container known to hold it (wav,
// flac, mp3, m4a, aac, opus, oga); otherwise ffmpeg picks the container from the name and may
// refuse what it is given.
bool kind_fixed_by_name(const std::filesystem::path& output);

// The voice's encoding in a remux: what the container takes (Opus in WebM, Vorbis in Ogg, else AAC).
OutputKind remux_audio(const std::filesystem::path& output);

// Whether a remux to `output` moves the index to the front (mp4/m4v/mov, or no usable extension)
// rather than copying subtitles.
bool remux_faststart(const std::filesystem::path& output);

}  // namespace tavelin
