#include "ffmpeg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "media_access.hpp"
#include "tavelin/text.hpp"

namespace tavelin {

static_assert(std::endian::native == std::endian::little, "the sample pipes carry little-endian floats as they are");

struct StderrTail::Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::deque<std::string> lines;
    bool ended = false;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        while (lines.size() > kMaxLines) lines.pop_front();
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_cv.notify_all();
    }
};

namespace {

// Reads the pipe line by line until its end, a read error or a line that is not UTF-8.
void read_stderr(UniqueFd fd, std::shared_ptr<StderrTail::Shared> shared) {
    char buf[8192];
    std::string line;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool stop = false;
        for (ssize_t i = 0; i < n && !stop; ++i) {
            if (buf[i] != '\n') {
                line.push_back(buf[i]);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_valid_utf8(line))
                stop = true;
            else
                shared->add(std::move(line));
            line.clear();
        }
        if (stop) {
            line.clear();
            break;
        }
    }
    if (!line.empty() && is_valid_utf8(line)) shared->add(std::move(line));
    fd.reset();
    shared->end();
}

std::string three_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Fewer, larger transfers: a 1 MiB pipe lets ffmpeg run ahead of the engine by several blocks.
void widen_pipe(const UniqueFd& fd) { (void)::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20); }

}  // namespace

StderrTail StderrTail::spawn(ChildProcess& child) {
    StderrTail t;
    t.shared_ = std::make_shared<Shared>();
    UniqueFd fd = std::move(child.stderr_pipe());
    if (!fd.valid()) {
        t.shared_->ended = true;
        return t;
    }
    try {
        std::thread(read_stderr, std::move(fd), t.shared_).detach();
    } catch (...) {
        // No reader: the pipe was closed with the failed thread's arguments; the tail stays empty.
        t.shared_->ended = true;
    }
    return t;
}

std::string StderrTail::tail() const {
    std::lock_guard lock(shared_->mutex);
    std::string s;
    for (const auto& l : shared_->lines) {
        if (!s.empty()) s += '\n';
        s += l;
    }
    return s;
}

std::string StderrTail::tail_after_exit(int max_wait_ms) const {
    {
        std::unique_lock lock(shared_->mutex);
        shared_->ended_cv.wait_for(lock, std::chrono::milliseconds(max_wait_ms), [&] { return shared_->ended; });
    }
    return tail();
}

std::vector<std::string> decoder_args(const std::filesystem::path& input, std::optional<TimeWindow> window) {
    std::vector<std::string> a = {"-v", "error", "-nostdin"};
    if (window) a.insert(a.end(), {"-ss", three_decimals(window->start_s)});
    const auto only_the_file = local_file_input_args();
    a.insert(a.end(), only_the_file.begin(), only_the_file.end());
    a.insert(a.end(), {"-i", path_arg(input)});
    if (window) a.insert(a.end(), {"-t", three_decimals(window->duration_s)});
    a.insert(a.end(), {"-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"});
    return a;
}

std::vector<std::string> audio_codec_args(OutputKind kind) {
    switch (kind) {
        case OutputKind::Wav: return {"-c:a", "pcm_s16le"};
        case OutputKind::Flac: return {"-c:a", "flac"};
        case OutputKind::Mp3: return {"-c:a", "libmp3lame", "-q:a", "2"};
        case OutputKind::Aac: return {"-c:a", "aac", "-b:a", "192k"};
        case OutputKind::Opus: return {"-c:a", "libopus", "-b:a", "96k"};
        case OutputKind::Vorbis: return {"-c:a", "libvorbis", "-q:a", "6"};
        case OutputKind::Remux: break;
    }
    return {};
}

std::vector<std::string> encoder_args(const std::filesystem::path& output, OutputKind kind,
                                      const std::filesystem::path& source) {
    std::vector<std::string> a = {"-v", "error"};
    // A failed write of the trailer or at close then ends ffmpeg with an error status instead of
    // an exit status of 0 behind a cut-short file. Not for a remux: there it would also make any
    // flaw of the copied video (a damaged packet, a timestamp out of order) fatal.
    if (kind != OutputKind::Remux) a.push_back("-xerror");
    a.insert(a.end(), {"-f", "f32le", "-ar", "48000", "-ac", "1", "-i", "pipe:0"});
    if (kind == OutputKind::Remux) {
        const auto only_the_file = local_file_input_args();
        a.insert(a.end(), only_the_file.begin(), only_the_file.end());
        a.insert(a.end(), {"-i", path_arg(source), "-map", "1:v", "-map", "0:a", "-c:v", "copy"});
        const auto audio = audio_codec_args(remux_audio(output));
        a.insert(a.end(), audio.begin(), audio.end());
        if (remux_faststart(output))
            a.insert(a.end(), {"-movflags", "+faststart"});
        else
            a.insert(a.end(), {"-map", "1:s?", "-c:s", "copy"});
        a.push_back("-shortest");
    } else {
        const auto audio = audio_codec_args(kind);
        a.insert(a.end(), audio.begin(), audio.end());
    }
    a.insert(a.end(), {"-y", path_arg(output)});
    return a;
}

// ---- Decoder ----

Result<Decoder> Decoder::open(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                              std::optional<TimeWindow> window) {
    auto child = ChildProcess::spawn(ffmpeg, decoder_args(input, window), Stdio::Null, Stdio::Pipe, Stdio::Pipe);
    if (!child) return std::move(child).error().context("spawning ffmpeg decoder");
    widen_pipe(child->stdout_pipe());
    StderrTail tail = StderrTail::spawn(*child);
    return Decoder(std::move(*child), std::move(tail));
}

Result<size_t> Decoder::read_samples(std::span<float> buf) {
    char* bytes = reinterpret_cast<char*>(buf.data());
    const size_t want = buf.size() * sizeof(float);
    size_t got = 0;
    const int fd = child_.stdout_pipe().get();
    while (got < want) {
        const ssize_t n = ::read(fd, bytes + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got % sizeof(float) != 0) return Error("decoder ended mid-sample: " + tail_.tail_after_exit());
    const size_t n = got / sizeof(float);
    // A NaN would stay in every filter's state and ruin the rest of the stream; an infinity
    // would be a full-scale click. Neither is sound: both become silence.
    for (float& v : buf.first(n)) {
        if (!std::isfinite(v)) {
            v = 0.0f;
            ++replaced_;
        }
    }
    return n;
}

Result<void> Decoder::finish() {
    child_.stdout_pipe().reset();
    auto status = child_.wait();
    if (!status) return std::move(status).error();
    if (!status->success()) {
        const std::string tail = tail_.tail_after_exit();
        const auto refused = refused_format_message(tail);  // not the whole list of allowed formats
        return Error("decoder exited with " + status->text() + ": " + refused.value_or(tail));
    }
    return ok();
}

void Decoder::kill() { child_.kill_and_wait(); }

// ---- Encoder ----

namespace {

// The encoder's progress report on its standard output ("pipe:" writes there). Only its first
// block and its final one come (the period is a day), so the pipe never fills while nobody reads it.
const std::vector<std::string> kReportArgs = {"-progress", "pipe:", "-stats_period", "86400"};

// Calls `f` with each line of `text`, without its line ending.
template <class F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        const size_t nl = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        text.remove_prefix(std::min(nl + 1, text.size()));
    }
}

// Everything left on `fd`, up to its end.
std::string read_to_end(const UniqueFd& fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

EncoderReport parse_encoder_report(std::string_view progress, std::string_view errors) {
    EncoderReport r;
    for_each_line(progress, [&](std::string_view line) {
        if (line.starts_with("progress=")) r.ended = line == "progress=end";
        if (line.starts_with("out_time_us=")) {
            const std::string v(line.substr(12));
            char* end = nullptr;
            const long long us = std::strtoll(v.c_str(), &end, 10);
            r.out_time_s =
                end != v.c_str() && *end == '\0' ? std::optional<double>(static_cast<double>(us) / 1e6) : std::nullopt;
        }
    });
    // Without -xerror (a remux) ffmpeg ends with status 0 after these; the file is then cut short.
    for_each_line(errors, [&](std::string_view line) {
        if (r.write_failure.empty() &&
            (line.starts_with("Error writing trailer") || line.starts_with("Error closing file")))
            r.write_failure = std::string(line);
    });
    return r;
}

Result<Encoder> Encoder::open(const std::filesystem::path& ffmpeg, const std::filesystem::path& output, OutputKind kind,
                              const std::filesystem::path& source) {
    ignore_sigpipe();  // a dead encoder must show up as a write error, not end the program
    std::vector<std::string> args = kReportArgs;
    const auto encoding = encoder_args(output, kind, source);
    args.insert(args.end(), encoding.begin(), encoding.end());
    auto child = ChildProcess::spawn(ffmpeg, args, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
    if (!child) return std::move(child).error().context("spawning ffmpeg encoder");
    widen_pipe(child->stdin_pipe());
    StderrTail tail = StderrTail::spawn(*child);
    return Encoder(std::move(*child), std::move(tail));
}

Result<void> Encoder::write_samples(std::span<const float> samples) {
    const int fd = child_.stdin_pipe().get();
    if (fd < 0) return Error("encoder already finished");
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        finite_.assign(samples.begin(), samples.end());
        for (float& v : finite_) {
            if (!std::isfinite(v)) v = 0.0f;
        }
        samples = finite_;
    }
    const char* bytes = reinterpret_cast<const char*>(samples.data());
    const size_t total = samples.size() * sizeof(float);
    size_t done = 0;
    while (done < total) {
        const ssize_t n = ::write(fd, bytes + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = n == 0 ? Error("failed to write whole buffer") : Error(os_error_text(errno));
            return std::move(e).context("encoder pipe: " + tail_.tail_after_exit());
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

Result<void> Encoder::finish() {
    child_.stdin_pipe().reset();
    const std::string progress = read_to_end(child_.stdout_pipe());
    auto status = child_.wait();
    if (!status) return std::move(status).error();
    if (!status->success()) return Error("encoder exited with " + status->text() + ": " + tail_.tail_after_exit());
    report_ = parse_encoder_report(progress, tail_.tail_after_exit());
    return ok();
}

void Encoder::kill() { child_.kill_and_wait(); }

void Encoder::discard() {
    UniqueFd input = std::move(child_.stdin_pipe());
    child_.kill_and_wait();
}  // the input closes here, after the child is gone

}  // namespace tavelin
