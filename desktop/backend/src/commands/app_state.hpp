// The state every command shares, created once at start-up and never replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "commands/cancel.hpp"
#include "engine_files/engine_download.hpp"
#include "locked.hpp"
#include "settings/settings.hpp"
#include "worker/status.hpp"
#include "commands/task_runtime.hpp"
#include "tavelin/telemetry.hpp"
#include "worker/worker_cmd.hpp"

namespace tavelin::desktop {

// Always held by a shared pointer, so that work outliving a command (a download, an asynchronous
// answer) can keep it with shared_from_this().
struct AppState : std::enable_shared_from_this<AppState> {
    CmdSender tx;               // the only way into the worker
    SharedStatus status;        // written by the worker, read by get_status
    Locked<Settings> settings;  // kept in step with the file by set_analytics
    CancelSlot job_flag;        // latest single repair
    CancelSlot preview_flag;    // latest preview
    CancelSlot batch_flag;      // latest batch
    CancelSlot download_flag;   // running engine download; empty when none runs
    telemetry::Telemetry telemetry;
    std::atomic<uint64_t> next_id{1};
    models::DownloadSource engine_source;  // where the engine download fetches from
    TaskRuntime runtime;                   // background tasks; last, so they end before the rest goes

    // Request ids: 1, 2, 3, ... across every request kind, never reused.
    uint64_t take_id() { return next_id.fetch_add(1); }

    // Hands a request to the worker; "worker is not running" once the worker has ended.
    Result<void> send(Cmd c) const;
};

}  // namespace tavelin::desktop
