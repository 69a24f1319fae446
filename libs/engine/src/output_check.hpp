// Checks of an output file around the job that writes it: whether its container takes what the
// engine writes (before any processing), and whether the finished file holds the whole result.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ffmpeg.hpp"
#include "output_kind.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// Encodes a tenth of a second of silence with the job's own encoder command line into `file`
// (the job's temporary output), so a container that refuses the encoding or the copied video is
// reported at once. `output` is the name the user gave, for the message.
Result<void> try_output_format(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                               const std::filesystem::path& output, OutputKind kind,
                               const std::filesystem::path& source);

// Whether the finished `file` holds all `samples` sent (48 kHz), without reading it through: the
// encoder must have closed the file without a write error and reached the samples' end within one
// frame of its codec (a remux, cut at its video's end, may stop earlier), and a WAV or FLAC file
// must hold the length its own header states, up to its last byte.
Result<void> check_written(const std::filesystem::path& file, OutputKind kind, uint64_t samples,
                           const EncoderReport& report);

}  // namespace tavelin
