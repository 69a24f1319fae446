#include "tavelin/engine.hpp"

namespace tavelin {

Result<Ffmpeg> Ffmpeg::locate(const fs::path&) { return Error("ffmpeg binaries not found (set TAVELIN_FFMPEG_DIR)"); }
Result<Probe> Ffmpeg::probe(const fs::path&) const { return Error("not implemented yet"); }

}  // namespace tavelin
