// The engine's files (ffmpeg tools and their libraries, the networks, their licence texts): names and
// exact sizes, which are the only integrity check a download gets.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavelin::desktop::models {

struct EngineFile {
    std::string_view name;
    std::uint64_t size;
};

// Download order and the order of every check.
inline constexpr std::array<EngineFile, 20> kEngineFiles{{
    {"LICENSE-ffmpeg.txt", 7'651},
    {"LICENSE-DeepFilterNet-MIT.txt", 1'083},
    {"LICENSE-DeepFilterNet-APACHE.txt", 10'837},
    {"LICENSE-ClearerVoice-Apache.txt", 11'357},
    {"LICENSE-VoxCPM-Apache.txt", 11'019},
    {"DeepFilterNet3_onnx.tar.gz", 7'983'136},
    {"mossformer2_se_48k.onnx", 117'725'614},
    {"mossformer2_sr_48k_m.onnx", 116'194'515},
    {"mossformer2_sr_48k_g.onnx", 110'483'689},
    {"voxcpm2_vae_encoder.onnx", 96'243'136},
    {"voxcpm2_vae_decoder.onnx", 91'719'822},
    {"ffmpeg", 355'696},
    {"ffprobe", 269'136},
    {"libavutil.59.dylib", 742'400},
    {"libswresample.5.dylib", 121'616},
    {"libswscale.8.dylib", 816'992},
    {"libavdevice.61.dylib", 116'528},
    {"libavformat.61.dylib", 2'447'664},
    {"libavfilter.10.dylib", 3'884'704},
    {"libavcodec.61.dylib", 13'008'528},
}};

// The sum of the sizes above, kept as its own constant (what the UI shows as the whole download).
inline constexpr std::uint64_t kEngineTotalBytes = 562'155'123;

static_assert([] {
    std::uint64_t sum = 0;
    for (const auto& f : kEngineFiles) sum += f.size;
    return sum == kEngineTotalBytes;
}());

// True when `dir`/`name` can be queried and its length is exactly `size`; any failure gives false.
// The kind of entry is not checked.
bool file_complete(const std::filesystem::path& dir, std::string_view name, std::uint64_t size);

// True when every file of the table is complete in `dir`.
bool all_files_complete(const std::filesystem::path& dir, std::span<const EngineFile> files = kEngineFiles);

// Where a file's bytes go while it downloads: its name with ".part" appended.
std::string partial_name(std::string_view name);

}  // namespace tavelin::desktop::models
