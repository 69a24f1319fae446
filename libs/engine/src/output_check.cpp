/*
 * Checks output files around an encode. try_output_format runs the job's encoder on a little
 * silence and turns a refusal into a message under the user's file name. check_written judges a
 * finished file in two steps. First it uses the encoder's report: no write error, a clean close,
 * and a time reached within one codec frame. Then, for .wav and .flac names only, it reads the
 * container's own length fields and its last bytes with pread, never the whole file.
 */
#include "output_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ffmpeg.hpp"
#include "tavelin/text.hpp"
#include "child_process.hpp"

namespace tavelin {
namespace {

namespace fs = std::filesystem;

// Every sample count here is at 48 kHz, and this turns counts into seconds for messages and the
// slack.
constexpr double kRate = 48000.0;

// Samples per frame of each encoding: the most a complete file's last packet may fall short.
double frame_samples(OutputKind kind) {
    // Wav has no frames, so its slack is one sample; Remux falls through to 2048.
    switch (kind) {
        case OutputKind::Wav: return 1;
        case OutputKind::Flac: return 4608;
        case OutputKind::Mp3: return 1152;
        case OutputKind::Aac: return 1024;
        case OutputKind::Opus: return 960;
        case OutputKind::Vorbis: return 2048;
        case OutputKind::Remux: break;
    }
    return 2048;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    // The search resumes past the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" in "a" gives "aa" and stops. An empty `from` would match everywhere,
    // hence the early return.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string seconds(double s) {
    char buf[32];
    // Two decimals: 90.5 prints "90.50 s".
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

Error incomplete(const std::string& why) { return Error("the written output is incomplete: " + why); }

// ---- what a container says of its own length ----

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Big-endian, as FLAC stores its metadata lengths and frame sizes.
uint32_t be24(const unsigned char* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }

// Up to `n` bytes at `offset`; fewer at the file's end.
std::vector<unsigned char> read_at(int fd, uint64_t offset, size_t n) {
    // A read error and the file's end both end the loop; callers see only a shorter buffer and
    // treat it as a cut-short file.
    std::vector<unsigned char> buf(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
        // An interrupted read is retried rather than taken as the end.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
}

// 16-bit mono PCM: the data chunk must state the samples' bytes and hold them to the file's end.
Result<void> check_wav(int fd, uint64_t size, uint64_t samples) {
    const auto head = read_at(fd, 0, 12);
    if (head.size() < 12 || !std::equal(head.begin(), head.begin() + 4, "RIFF") ||
        !std::equal(head.begin() + 8, head.begin() + 12, "WAVE"))
        return incomplete("no WAV header");
    // Two bytes per sample: 48,000 samples need 96,000 data bytes.
    const uint64_t bytes = samples * 2;
    // Chunks follow the 12-byte RIFF header; a chunk header past the file's size ends the walk
    // with no data chunk found.
    for (uint64_t at = 12; at + 8 <= size;) {
        const auto chunk = read_at(fd, at, 8);
        if (chunk.size() < 8) break;
        const uint32_t length = le32(chunk.data() + 4);
        if (std::equal(chunk.begin(), chunk.begin() + 4, "data")) {
            // A length past 32 bits cannot be stated; then the file's size alone speaks.
            if (bytes <= 0xFFFFFFFFu && length != bytes)
                return incomplete("its header states " + seconds(length / 2 / kRate) + " of " +
                                  seconds(samples / kRate) + " of audio");
            // The data must reach its stated end, and bytes after it are allowed: a data header at
            // 36 holding 96,000 bytes needs a file of at least 96,044 bytes.
            if (size < at + 8 + bytes)
                return incomplete("it holds " + seconds((size - at - 8) / 2 / kRate) + " of " +
                                  seconds(samples / kRate) + " of audio");
            return ok();
        }
        // Odd-length chunks carry one pad byte, so a 5-byte chunk advances 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    return incomplete("no audio data in the WAV file");
}

// MSB-first with a zero start; run over a FLAC frame header's bytes before its CRC byte.
uint8_t crc8(const unsigned char* p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// Same scheme in 16 bits; over a whole frame including its trailing CRC it gives 0 for an intact
// frame.
uint16_t crc16(const unsigned char* p, size_t n) {
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
}

// The sample a FLAC frame starting at `f` (with `n` bytes to the file's end) ends at, when `f`
// starts a valid frame header; `nominal` is the stream's fixed block size.
std::optional<uint64_t> flac_frame_end(const unsigned char* f, size_t n, uint32_t nominal) {
    // Anything but the frame's sync bytes is rejected; the second byte's low bit says whether the
    // coded number counts samples (variable blocks) or frames.
    if (n < 6 || f[0] != 0xFF || (f[1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = f[1] & 1;
    const unsigned size_code = f[2] >> 4, rate_code = f[2] & 15;
    // Reserved codes and the reserved bit reject the candidate, which cuts false matches inside
    // audio data.
    if (size_code == 0 || rate_code == 15 || (f[3] & 1)) return std::nullopt;
    // The frame (or first sample's) number, in UTF-8's extended coding.
    size_t at = 4;
    uint64_t number = f[at];
    int more = 0;
    if (number >= 0x80) {
        // A continuation byte or 0xFF cannot lead; otherwise the leading 1 bits give the count of
        // continuation bytes.
        if (number < 0xC0 || number == 0xFF) return std::nullopt;
        more = number >= 0xFE   ? 6
               : number >= 0xFC ? 5
               : number >= 0xF8 ? 4
               : number >= 0xF0 ? 3
               : number >= 0xE0 ? 2
                                : 1;
        // This keeps the lead byte's payload bits: a lead of 0xE0–0xEF gives more = 2 and the mask
        // 0x0F. The bytes C2 80 give 2, then 2 << 6 | 0 = 128.
        number &= 0x3F >> more;
    }
    ++at;
    for (int i = 0; i < more; ++i, ++at) {
        if (at >= n || (f[at] & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (f[at] & 0x3F);
    }
    uint64_t block = 0;
    // Codes 2–5 give 576, 1152, 2304 and 4608, and 8–15 give 256 up to 32768. Codes 6 and 7 read
    // the size, stored minus one, from the next one or two bytes.
    if (size_code == 1)
        block = 192;
    else if (size_code <= 5)
        block = 576u << (size_code - 2);
    else if (size_code >= 8)
        block = 256u << (size_code - 8);
    const size_t size_bytes = size_code == 6 ? 1 : size_code == 7 ? 2 : 0;
    const size_t rate_bytes = rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
    // The size bytes, rate bytes and CRC byte must all lie inside the buffer.
    if (at + size_bytes + rate_bytes + 1 > n) return std::nullopt;
    if (size_bytes == 1) block = f[at] + 1u;
    if (size_bytes == 2) block = (f[at] << 8 | f[at + 1]) + 1u;
    // The rate bytes are skipped unread, so `at` now points at the header's CRC byte.
    at += size_bytes + rate_bytes;
    if (crc8(f, at) != f[at]) return std::nullopt;
    // Fixed blocks number frames, so the end is frame × nominal + block: frame 10 of 4096-sample
    // frames, full, ends at 45,056.
    return (variable ? number : number * nominal) + block;
}

// STREAMINFO must count the samples, and the file must end with the whole frame that ends them.
Result<void> check_flac(int fd, uint64_t size, uint64_t samples) {
    const auto magic = read_at(fd, 0, 4);
    if (magic.size() < 4 || !std::equal(magic.begin(), magic.end(), "fLaC")) return incomplete("no FLAC header");
    uint64_t at = 4, total = 0;
    uint32_t nominal = 0, max_frame = 0;
    // This walks the metadata blocks to the one flagged last, leaving `at` at the first audio
    // frame.
    for (bool last = false; !last;) {
        const auto block = read_at(fd, at, 4);
        if (block.size() < 4) return incomplete("its header is cut short");
        last = block[0] & 0x80;
        const uint32_t length = be24(block.data() + 1);
        // Type 0 is STREAMINFO: bytes 2–3 give the block size taken as nominal, 7–9 the largest
        // frame, and byte 13's low 4 bits with bytes 14–17 the 36-bit sample count.
        if ((block[0] & 0x7F) == 0) {
            const auto info = read_at(fd, at + 4, 34);
            if (info.size() < 34) return incomplete("its header is cut short");
            nominal = uint32_t(info[2]) << 8 | info[3];
            max_frame = be24(info.data() + 7);
            total = uint64_t(info[13] & 15) << 32 | uint64_t(info[14]) << 24 | uint64_t(info[15]) << 16 |
                    uint64_t(info[16]) << 8 | info[17];
        }
        at += 4 + length;
    }
    // Without STREAMINFO, total stays 0, which never matches: check_written returns before this
    // for zero samples.
    if (total != samples)
        return incomplete("its header states " + seconds(total / kRate) + " of " + seconds(samples / kRate) +
                          " of audio");
    if (at >= size) return incomplete("it holds no audio frames");
    // The last frame is at most the largest frame long; without that figure, a generous bound.
    const uint64_t reach = std::min<uint64_t>(size - at, max_frame ? max_frame + 16u : 1u << 20);
    const auto tail = read_at(fd, size - reach, static_cast<size_t>(reach));
    // Candidates are scanned backwards from three bytes before the end. The first one that parses
    // and whose CRC-16 up to the file's last byte is zero is the last frame, so it must run
    // exactly to the end.
    for (size_t i = tail.size() >= 2 ? tail.size() - 2 : 0; i-- > 0;) {
        const auto end = flac_frame_end(tail.data() + i, tail.size() - i, nominal);
        if (!end || crc16(tail.data() + i, tail.size() - i) != 0) continue;
        if (*end == samples) return ok();
        return incomplete("it ends at " + seconds(*end / kRate) + " of " + seconds(samples / kRate) + " of audio");
    }
    return incomplete("its last frame is cut short");
}

Result<void> check_container(const fs::path& file, uint64_t samples) {
    const auto ext = output_extension(file);
    // The check goes by `file`'s own extension.
    if (!ext || (*ext != "wav" && *ext != "flac")) return ok();  // no length of its own to compare
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno)).context("checking the written output");
    const auto size = static_cast<uint64_t>(st.st_size);
    return *ext == "wav" ? check_wav(fd.get(), size, samples) : check_flac(fd.get(), size, samples);
}

}  // namespace

Result<void> try_output_format(const fs::path& ffmpeg, const fs::path& file, const fs::path& output, OutputKind kind,
                               const fs::path& source) {
    auto enc = Encoder::open(ffmpeg, file, kind, source);
    if (!enc) return std::move(enc).error();
    // A tenth of a second at 48 kHz.
    const std::vector<float> silence(4800, 0.0f);
    auto written = enc->write_samples(silence);
    // A failed write skips finish and carries its own error forward.
    auto finished = written ? enc->finish() : Result<void>(written.error());
    if (finished) return ok();
    const std::string ext = output.filename().extension().native();
    // A name ending in a bare "." counts as having no extension; "talk.mkv" reads "a .mkv file".
    const std::string as = ext.size() > 1 ? "a " + lossy_utf8(ext) + " file" : "a file without an extension";
    // The encoder's messages name the temporary file and are rewritten to the user's path; with
    // none, the failed step's own error text is used.
    std::string why = replace_all(lossy_utf8(enc->errors()), lossy_utf8(file.native()), lossy_utf8(output.native()));
    if (why.empty()) why = finished.error().to_string();
    return Error("this recording cannot be written as " + as + ": " + why);
}

Result<void> check_written(const fs::path& file, OutputKind kind, uint64_t samples, const EncoderReport& report) {
    // With nothing sent there is nothing to check, and the report is not consulted.
    if (samples == 0) return ok();
    if (!report.write_failure.empty()) return incomplete(report.write_failure);
    if (!report.ended) return incomplete("the encoder stopped before closing it");
    const double expected = static_cast<double>(samples) / kRate;
    if (kind != OutputKind::Remux) {
        // For MP3, 1152 / 48000 = 0.024 s plus 0.002 s, so 10 s of samples passes once the encoder
        // reports 9.974 s.
        const double slack = frame_samples(kind) / kRate + 0.002;
        // A missing time counts as 0, which fails unless all the samples fit within the slack.
        const double reached = report.out_time_s.value_or(0.0);
        if (reached + slack < expected)
            return incomplete("it holds " + seconds(std::max(reached, 0.0)) + " of " + seconds(expected) + " of audio");
    }
    return check_container(file, samples);
}

}  // namespace tavelin
