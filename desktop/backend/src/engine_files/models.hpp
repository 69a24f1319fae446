// The engine files: where they are installed and which directory the worker uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tavelin/desktop/shell_host.hpp"
#include "tavelin/error.hpp"

namespace tavelin::desktop::models {

struct EngineFile {
    std::string_view name;
    uint64_t size;
};

// Download order and the order of every check.
inline constexpr std::array<EngineFile, 20> kEngineFiles = {{
    {"LICENSE-ffmpeg.txt", 7651},
    {"LICENSE-DeepFilterNet-MIT.txt", 1083},
    {"LICENSE-DeepFilterNet-APACHE.txt", 10837},
    {"LICENSE-ClearerVoice-Apache.txt", 11357},
    {"LICENSE-VoxCPM-Apache.txt", 11019},
    {"DeepFilterNet3_onnx.tar.gz", 7983136},
    {"mossformer2_se_48k.onnx", 117725614},
    {"mossformer2_sr_48k_m.onnx", 116194515},
    {"mossformer2_sr_48k_g.onnx", 110483689},
    {"voxcpm2_vae_encoder.onnx", 96243136},
    {"voxcpm2_vae_decoder.onnx", 91719822},
    {"ffmpeg", 355696},
    {"ffprobe", 269136},
    {"libavutil.59.dylib", 742400},
    {"libswresample.5.dylib", 121616},
    {"libswscale.8.dylib", 816992},
    {"libavdevice.61.dylib", 116528},
    {"libavformat.61.dylib", 2447664},
    {"libavfilter.10.dylib", 3884704},
    {"libavcodec.61.dylib", 13008528},
}};
inline constexpr uint64_t kEngineTotalBytes = 562155123;

// The application config directory joined with "models" and "tavelin"; creates nothing.
Result<std::filesystem::path> install_dir(const ShellHost& host);

// The entry `name` in `dir` exists and is exactly `size` bytes long.
bool file_complete(const std::filesystem::path& dir, std::string_view name, uint64_t size);

}  // namespace tavelin::desktop::models

namespace tavelin::desktop {

// The engine directory for the worker: $TAVELIN_MODEL_DIR when set (even empty), else the install
// directory when every engine file is complete there, else the development directory of the build.
std::filesystem::path engine_paths(const ShellHost& host);

}  // namespace tavelin::desktop
