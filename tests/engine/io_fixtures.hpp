// Media made at test time with real ffmpeg, and stand-in tool scripts for failure cases.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace tavelin::test {

inline std::string ffmpeg_exe() { return (ffmpeg_dir() / "ffmpeg").string(); }
inline std::string ffprobe_exe() { return (ffmpeg_dir() / "ffprobe").string(); }

// Runs ffmpeg with "-v error -y" and the given arguments.
inline void ffmpeg_ok(std::vector<std::string> args) {
    args.insert(args.begin(), {ffmpeg_exe(), "-v", "error", "-nostdin", "-y"});
    run_ok(args);
}

// A sine tone: `seconds` long, at `rate` Hz with `channels` channels, in the format the name says.
inline fs::path make_tone(const fs::path& file, double seconds, int rate = 48000, int channels = 1,
                          double freq = 440.0) {
    ffmpeg_ok({"-f", "lavfi", "-i",
               "sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
                   ":duration=" + std::to_string(seconds),
               "-ac", std::to_string(channels), file.string()});
    return file;
}

// A video with a test picture and a tone; MPEG-4 video and AAC audio.
inline fs::path make_video(const fs::path& file, double seconds) {
    const std::string d = std::to_string(seconds);
    ffmpeg_ok({"-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=160x120:rate=25", "-f", "lavfi", "-i",
               "sine=frequency=300:sample_rate=44100:duration=" + d, "-c:v", "mpeg4", "-c:a", "aac", "-shortest",
               file.string()});
    return file;
}

// An MP3 carrying an attached cover picture (an "mjpeg" video stream).
inline fs::path make_cover_art_mp3(const TempDir& dir, const fs::path& file) {
    const fs::path cover = dir / "cover.jpg";
    const fs::path tone = make_tone(dir / "cover-tone.wav", 2.0);
    ffmpeg_ok({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover.string()});
    ffmpeg_ok({"-i", tone.string(), "-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v",
               "copy", "-disposition:v", "attached_pic", "-id3v2_version", "3", file.string()});
    return file;
}

// ffprobe's report on a file's streams, as "codec_type:codec_name" lines.
inline std::string stream_list(const fs::path& file) {
    return run_ok({ffprobe_exe(), "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                   "compact=p=0:nk=1", file.string()})
        .out;
}

inline double duration_of(const fs::path& file) {
    const std::string out = run_ok({ffprobe_exe(), "-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=nw=1:nk=1", file.string()})
                                .out;
    return std::stod(out);
}

}  // namespace tavelin::test
