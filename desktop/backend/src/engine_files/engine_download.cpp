/*
 * Downloads the engine files into a directory, one after another, resuming each from its ".part"
 * file. download_engine counts the bytes already complete, checks the base URL's transport, and
 * then calls download_file for each file that is missing. download_file sends a GET, with a Range
 * header when the partial file already holds bytes, through an http::Client that feeds a
 * PartialFileSink. The sink checks the status and the Content-Range, writes the chunks, stops on
 * cancel or on overflow, and emits throttled progress events. finish then checks the exact size
 * and renames the file. run_download_task wraps all of this and ends with the slot released and a
 * "model:" event.
 */
#include "engine_files/engine_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "json.hpp"
#include "tavelin/text.hpp"
#include "tavelin/url_policy.hpp"

#ifndef TAVELIN_DOWNLOAD_BASE_URL
#error "TAVELIN_DOWNLOAD_BASE_URL must be set by the build"
#endif

namespace tavelin::desktop::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Turns an errno value into an Error carrying its text.
Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// Owns one raw descriptor. The destructor closes it and ignores errors, while close() reports
// them.
class FileDescriptor {
public:
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    void reset(int fd) { fd_ = fd; }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes now; the error of close() is reported.
    Result<void> close() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
        return ok();
    }

private:
    int fd_ = -1;
};

// Loops because write may accept only part of the buffer. EINTR retries the write. A write of zero
// bytes is treated as a failure so the loop cannot spin forever.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

// The first byte a 206 answer carries: "bytes 1000-7650/7651" gives 1000; none when the field is
// missing or not a single byte range.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value) {
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    const std::string_view range = value->substr(6);
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), start);
    if (ec != std::errc() || end == range.data() || end == range.data() + range.size() || *end != '-')
        return std::nullopt;
    return start;
}

// Receives one file's response into its partial file.
class PartialFileSink final : public http::ResponseSink {
public:
    PartialFileSink(const DownloadPlan& plan, const EngineFile& file, fs::path part, std::uint64_t have,
                    std::uint64_t received_before)
        : plan_(plan), file_(file), part_(std::move(part)), have_(have), received_before_(received_before) {}

    Result<void> on_head(const http::ResponseHead& head) override {
        // A 4xx or 5xx answer ends the transfer before any file is opened, so an existing partial
        // file stays as it was.
        if (head.status >= 400 && head.status <= 599)
            return Error("downloading " + std::string(file_.name) + ": HTTP status " + head.status_text());
        if (head.status == 206) {
            // Appending bytes from anywhere but the partial file's end would install a corrupt file.
            const auto start = content_range_start(head.field("content-range"));
            // A missing or unparsable range is an empty optional, and an empty optional never
            // equals have_, so it counts as a mismatch.
            if (start != have_) {
                // When bytes are already on disk, a mismatched range sets restart_, and
                // download_file retries from zero instead of failing. When nothing is on disk, a
                // partial answer cannot be used at all.
                if (have_ > 0) {
                    restart_ = true;
                    return Error("the server resumed elsewhere");
                }
                return Error("downloading " + std::string(file_.name) + ": the server sent part of the file (" +
                             std::string(head.field("content-range").value_or("no range")) + ")");
            }
        }
        // A 200 answer to a Range request carries the whole file. Example: with have_ 1000 and
        // status 200, the file is opened with O_TRUNC and written_ starts at 0.
        const bool append = have_ > 0 && head.status == 206;
        const int fd = append ? ::open(part_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                              : ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return os_error(errno);
        fd_.reset(fd);
        written_ = append ? have_ : 0;
        last_progress_ = Clock::now();
        return ok();
    }

    Result<void> on_data(std::string_view chunk) override {
        TAVELIN_TRY(check_cancel());
        // Writing the check as a subtraction avoids overflow, and the check keeps written_ at or
        // below file_.size. Example: with size 7651, written_ 7000 and a 700-byte chunk, 700 >
        // 651, so the partial file is removed.
        if (chunk.size() > file_.size - written_) {
            // The size is the only integrity check: an answer that runs past it is wrong, whatever follows.
            (void)fd_.close();
            std::error_code ignored;
            fs::remove(part_, ignored);
            return Error(std::string(file_.name) + ": got more than " + std::to_string(file_.size) + " bytes");
        }
        TAVELIN_TRY(write_all(fd_.get(), chunk));
        written_ += chunk.size();
        const auto now = Clock::now();
        // Progress goes out at most once per interval. Because written_ starts at have_, the
        // received figure includes the resumed bytes.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress_) >= plan_.progress_interval) {
            if (plan_.emit) plan_.emit("model:progress", progress_payload(received_before_ + written_, plan_.total));
            last_progress_ = now;
        }
        return ok();
    }

    // A server that sends nothing must not keep a pause from ending the transfer.
    Result<void> on_wait() override { return check_cancel(); }

    Result<void> close() { return fd_.close(); }
    std::uint64_t written() const { return written_; }
    // The answer did not continue the partial file: fetch the file again from its start.
    bool restart_from_zero() const { return restart_; }

private:
    Result<void> check_cancel() const {
        if (plan_.cancel && plan_.cancel->load()) return Error("download cancelled");
        return ok();
    }

    const DownloadPlan& plan_;
    const EngineFile& file_;
    fs::path part_;
    std::uint64_t have_;
    std::uint64_t received_before_;
    FileDescriptor fd_;
    std::uint64_t written_ = 0;
    Clock::time_point last_progress_;
    bool restart_ = false;
};

// A missing or unreadable partial file counts as 0 bytes, so the file is fetched from its start.
std::uint64_t partial_length(const fs::path& part) {
    struct stat st {};
    return ::stat(part.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void make_executable(const fs::path& file) {
    // Only EINTR is retried; any other chmod failure is ignored.
    while (::chmod(file.c_str(), 0755) != 0 && errno == EINTR) {
    }
}

// The body has ended: the partial file is checked by its size and moved to its own name.
Result<void> finish(PartialFileSink& sink, const fs::path& part, const fs::path& dest, const EngineFile& file) {
    const std::string name(file.name);
    TAVELIN_TRY(sink.close());
    // A short body leaves the .part file in place, so the next attempt resumes with a Range
    // request.
    if (sink.written() != file.size) {
        return Error(name + ": got " + std::to_string(sink.written()) + " bytes, expected " +
                     std::to_string(file.size) + " \u2014 will resume on retry");
    }
    std::error_code ec;
    fs::rename(part, dest, ec);
    if (ec) return Error(ec.message());
    // Only the two tools get mode 0755. Other files keep the 0666 mode given at open, reduced by
    // the umask.
    if (name == "ffmpeg" || name == "ffprobe") make_executable(dest);
    return ok();
}

}  // namespace

// The build must define this macro; the #error above stops the build when it is missing.
std::string DownloadSource::default_download_base() { return TAVELIN_DOWNLOAD_BASE_URL; }

std::string partial_name(std::string_view name) { return std::string(name) + ".part"; }

std::string progress_payload(std::uint64_t received, std::uint64_t total) {
    // Example: progress_payload(1000, 7651) gives {"received":1000,"total":7651}.
    return "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) + "}";
}

std::string error_payload(std::string_view message) {
    Json j;
    j["message"] = std::string(message);
    return to_compact(j);
}

Result<void> download_file(http::Client& client, const DownloadPlan& plan, const EngineFile& file,
                           std::uint64_t received_before) {
    const std::string name(file.name);
    const fs::path dest = plan.dir / name;
    const fs::path part = plan.dir / partial_name(name);

    std::uint64_t have = partial_length(part);
    // A partial file at or past the full size cannot be resumed, since its Range would start at or
    // beyond the end. Example: with size 7651 and a 7651-byte part, the part is removed and have
    // becomes 0.
    if (have >= file.size) {
        std::error_code ignored;
        fs::remove(part, ignored);
        have = 0;
    }

    for (;;) {
        http::Request request;
        request.url = plan.base_url + "/" + name;
        // Example: with have at 1000, the header is "Range: bytes=1000-".
        if (have > 0) request.headers.push_back("Range: bytes=" + std::to_string(have) + "-");

        // Each attempt gets a fresh sink, so restart_, written_ and the descriptor start over.
        PartialFileSink sink(plan, file, part, have, received_before);
        const http::Outcome outcome = client.send(request, sink);
        switch (outcome.kind) {
            case http::Outcome::Kind::Complete: break;
            case http::Outcome::Kind::Stopped:
                // On the second pass have is 0, and with have at 0 the sink never sets restart, so
                // this loop runs at most twice.
                if (sink.restart_from_zero()) {
                    have = 0;
                    continue;
                }
                return *outcome.stop_reason;
            case http::Outcome::Kind::SendFailed: return Error("downloading " + name + ": " + outcome.client_error);
            case http::Outcome::Kind::BodyFailed:
                // When the body fails after the pause flag was raised, the failure is reported as
                // a cancel rather than as a network error.
                if (plan.cancel && plan.cancel->load()) return Error("download cancelled");
                return Error(name + " interrupted: " + outcome.client_error);
        }
        // Only a Complete outcome reaches this line.
        return finish(sink, part, dest, file);
    }
}

Result<void> download_engine(const DownloadPlan& plan) {
    std::error_code ec;
    fs::create_directories(plan.dir, ec);
    if (ec) return Error(ec.message());

    std::uint64_t received = 0;
    for (const auto& f : plan.files) {
        // Files already complete count toward received, so the first progress event starts from
        // what is on disk.
        if (file_complete(plan.dir, f.name, f.size)) received += f.size;
    }

    if (auto allowed = check_url_transport(plan.base_url); !allowed)
        return std::move(allowed).error().context("engine download address");

    http::Client client;
    // The client polls the abort flag; the sink polls the cancel flag.
    client.set_abort_flag(plan.abort);
    for (const auto& f : plan.files) {
        if (file_complete(plan.dir, f.name, f.size)) continue;
        TAVELIN_TRY(download_file(client, plan, f, received));
        // received grows by the file's full size. The resumed bytes of a partial file were counted
        // only inside the sink, through written_.
        received += f.size;
    }
    // This event always reports received equal to total, even when every file was already present.
    if (plan.emit) plan.emit("model:progress", progress_payload(plan.total, plan.total));
    return ok();
}

void run_download_task(const Result<std::filesystem::path>& dir, DownloadPlan plan, const DownloadTaskEnd& end) {
    Result<void> outcome = ok();
    if (dir) {
        plan.dir = *dir;
        outcome = download_engine(plan);
    } else {
        outcome = dir.error();
    }
    // The slot is released before reload and before the final event, whichever way the task ended.
    if (end.release_slot) end.release_slot();
    if (outcome) {
        if (end.reload) end.reload();
        if (plan.emit) plan.emit("model:done", "{}");
    } else if (plan.emit) {
        plan.emit("model:error", error_payload(outcome.error().to_string()));
    }
}

}  // namespace tavelin::desktop::models
