// Checks of an output file around the job that writes it: whether its container takes what the
// engine writes (before any processing), and whether the finished file holds the whole result.
#pragma once

#include <cstdint>
#include <filesystem>

#include "output_kind.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

// Encodes a tenth of a second of silence with the job's own encoder command line into `file`
// (the job's temporary output), so a container that refuses the encoding or the copied video is
// reported at once. `output` is the name the user gave, for the message.
Result<void> try_output_format(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                               const std::filesystem::path& output, OutputKind kind,
                               const std::filesystem::path& source);

// Reads the packets of the finished `file` and checks that its audio reaches the end of the
// `samples` sent (48 kHz), within one frame of the codec; a remux, cut at its video's end, is
// measured against that end when it comes first.
Result<void> check_written(const std::filesystem::path& ffprobe, const std::filesystem::path& file, OutputKind kind,
                           uint64_t samples);

}  // namespace tavelin
