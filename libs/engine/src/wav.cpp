// write_wav16: the mono 48 kHz 16-bit WAV of a preview.
#include <cstdint>
#include <cstring>

#include "buffered_file.hpp"
#include "tavelin/engine.hpp"

namespace tavelin {

namespace fs = std::filesystem;

namespace {

// WAV fields are little-endian: the lowest byte goes first.
void put_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

// Full scale maps to +-32767; not-a-number becomes 0.
int16_t to_pcm16(float s) {
    // Clamping before scaling keeps the scaled value within +-32767; not-a-number fails both
    // comparisons and passes through unchanged.
    if (s < -1.0f) s = -1.0f;
    if (s > 1.0f) s = 1.0f;
    const float scaled = s * 32767.0f;
    // Only not-a-number compares unequal to itself.
    if (scaled != scaled) return 0;
    // Example: 0.5 scales to 16383.5 and becomes 16383; -0.5 becomes -16383.
    return static_cast<int16_t>(static_cast<int32_t>(scaled));  // truncation toward zero
}

}  // namespace

Result<void> write_wav16(const fs::path& path, std::span<const float> samples) {
    auto fd = create_file(path);
    if (!fd) return std::move(fd).error();
    BufferedWriter out(std::move(*fd));

    const uint32_t data_bytes = static_cast<uint32_t>(2 * samples.size());
    char header[44];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    put_u32(header + 4, 36 + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);  // PCM
    put_u16(header + 22, 1);  // mono
    put_u32(header + 24, 48000);
    // Byte rate is 48,000 samples times 2 bytes; the block is one 2-byte sample.
    put_u32(header + 28, 96000);
    put_u16(header + 32, 2);
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_u32(header + 40, data_bytes);
    TAVELIN_TRY(out.write(header, sizeof header));

    // The buffer holds 2,048 samples and is written whenever full; the remainder, possibly empty,
    // goes out after the loop.
    char pcm[4096];
    size_t len = 0;
    for (float s : samples) {
        put_u16(pcm + len, static_cast<uint16_t>(to_pcm16(s)));
        len += 2;
        if (len == sizeof pcm) {
            TAVELIN_TRY(out.write(pcm, len));
            len = 0;
        }
    }
    TAVELIN_TRY(out.write(pcm, len));
    // The result of close is returned, so a failing final write of buffered bytes is reported.
    return out.close();
}

}  // namespace tavelin
