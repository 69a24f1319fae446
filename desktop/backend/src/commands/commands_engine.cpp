// model_status, download_model and cancel_download: the engine files and their download.
#include <sys/stat.h>

#include "commands/command.hpp"
#include "engine_files/engine_download.hpp"
#include "engine_files/models.hpp"

namespace tavelin::desktop {

// Reports install progress without using the network. Each complete file adds its full size, and
// each incomplete file adds the size of its partial file, if one exists. For example, with files
// of 100 and 50 bytes, where the first is complete and the second's partial file holds 20 bytes,
// the result is installed false and received 120.
Result<Json> model_status(AppState& state, CommandCall& call) {
    auto dir = models::install_dir(call.host());
    if (!dir) return std::move(dir).error();
    const auto& source = state.engine_source;
    bool installed = true;
    std::uint64_t received = 0;
    for (const auto& f : source.files) {
        if (models::file_complete(*dir, f.name, f.size)) {
            received += f.size;
            continue;
        }
        installed = false;
        struct stat st {};
        // When stat fails, for example because no partial file exists yet, that file adds nothing.
        if (::stat((*dir / models::partial_name(f.name)).c_str(), &st) == 0)
            received += static_cast<std::uint64_t>(st.st_size);
    }
    Json status;
    status["installed"] = installed;
    status["total"] = source.total;
    status["received"] = received;
    return status;
}

Result<Json> download_model(AppState& state, CommandCall& call) {
    const CancelFlag flag = new_cancel_flag();
    // Only one download runs at a time: the slot is filled only when it is empty, and the task's
    // end handler empties it again.
    if (!state.download_flag.fill_if_empty(flag)) return Error("a download is already in progress");
    state.telemetry.track("model_download");

    ShellHost& host = call.host();
    models::DownloadPlan plan;
    plan.base_url = state.engine_source.base_url;
    plan.files = state.engine_source.files;
    plan.total = state.engine_source.total;
    // Captures host by reference, which relies on the host outliving the back end.
    plan.emit = [&host](std::string_view event, std::string payload) { host.emit(event, std::move(payload)); };
    plan.cancel = flag;
    // The download also stops on the runtime's stop flag, separately from the cancel flag set by
    // cancel_download.
    plan.abort = state.runtime.stop_flag();

    auto started = state.runtime.spawn([&state, &host, plan = std::move(plan)]() mutable {
        const models::DownloadTaskEnd end{
            [&state] { state.download_flag.clear(); },
            [&state, &host] { (void)state.send(cmd::Reload{engine_paths(host)}); },
        };
        models::run_download_task(models::install_dir(host), std::move(plan), end);
    });
    if (!started) {
        // The task never started, so no end handler will run; the slot is cleared here instead.
        state.download_flag.clear();
        return std::move(started).error();
    }
    return Json(nullptr);
}

Result<Json> cancel_download(AppState& state, CommandCall&) {
    state.download_flag.cancel();
    return Json(nullptr);
}

}  // namespace tavelin::desktop
