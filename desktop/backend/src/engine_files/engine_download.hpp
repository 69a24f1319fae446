// The resumable download of the engine files into the install directory. Each missing or incomplete
// file streams into "{name}.part", resuming with a Range request when that file already holds bytes,
// is checked by its exact size and renamed; progress and the outcome go out as "model:" events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine_files/models.hpp"
#include "tavelin/error.hpp"
#include "tavelin/http.hpp"

namespace tavelin::desktop::models {

using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// Where the engine files come from: the build's download base and the file table.
struct DownloadSource {
    std::string base_url = default_download_base();
    std::span<const EngineFile> files = kEngineFiles;
    std::uint64_t total = kEngineTotalBytes;

    static std::string default_download_base();
};

// Where a file's bytes go while it downloads: its name with ".part" appended.
std::string partial_name(std::string_view name);

struct DownloadPlan {
    std::filesystem::path dir;  // the install directory (created when missing)
    std::string base_url;       // a file's address is "{base_url}/{name}"
    std::span<const EngineFile> files = kEngineFiles;
    std::uint64_t total = kEngineTotalBytes;  // the "total" of every progress event
    EmitFn emit;
    std::shared_ptr<const std::atomic<bool>> cancel;  // the pause flag: read at every chunk, body error and
                                                      // while the transfer waits (so a stalled server pauses)
    std::shared_ptr<const std::atomic<bool>> abort;   // optional: ends a transfer at once (shutdown)
    std::chrono::milliseconds progress_interval{200};
};

// Fetches every file of the plan that is not complete, in table order, then emits the final progress
// event. The first failure ends it; its text is the one "model:error" carries.
Result<void> download_engine(const DownloadPlan& plan);

// One file over `client`: the body goes to "{name}.part", which is then size-checked and renamed.
// `received_before` is what the progress events add the file's bytes to. A resumed file is appended
// to only when the 206 answer's range starts where the partial file ends; otherwise the file is
// fetched again from its start. More bytes than the file's size end it and remove the partial file.
Result<void> download_file(http::Client& client, const DownloadPlan& plan, const EngineFile& file,
                           std::uint64_t received_before);

// What the task does once the files are settled, supplied by the command layer.
struct DownloadTaskEnd {
    std::function<void()> release_slot;  // empties the download slot, after success and failure alike
    std::function<void()> reload;        // after success, before "model:done"
};

// The whole task: `dir` is the install directory as resolved (its error ends the task), `plan.dir` is
// filled from it. Ends with "model:done" {} or "model:error" {"message": text}.
void run_download_task(const Result<std::filesystem::path>& dir, DownloadPlan plan, const DownloadTaskEnd& end);

// Event payloads.
std::string progress_payload(std::uint64_t received, std::uint64_t total);
std::string error_payload(std::string_view message);

}  // namespace tavelin::desktop::models
