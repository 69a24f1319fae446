// Commands that hand requests to the worker or cancel them.
#include "commands/command.hpp"

namespace tavelin::desktop {
namespace {

// Turns a send result into the command's answer: the request id as JSON on success, otherwise the
// send error. The id is taken before sending, so a failed send still uses one up.
Result<Json> id_or_error(Result<void> sent, uint64_t id) {
    if (!sent) return std::move(sent).error();
    return Json(id);
}

}  // namespace

Result<Json> probe_file(AppState& state, CommandCall& call) {
    auto path = call.string_arg("path");
    if (!path) return std::move(path).error();
    const uint64_t id = state.take_id();
    return id_or_error(state.send(cmd::Probe{*path, id}), id);
}

Result<Json> start_preview(AppState& state, CommandCall& call) {
    auto input = call.string_arg("input");
    if (!input) return std::move(input).error();
    auto recipe = call.recipe_arg("recipe");
    if (!recipe) return std::move(recipe).error();
    // The running or queued preview ends early; the newer one runs after it.
    state.preview_flag.cancel();
    CancelFlag flag = new_cancel_flag();
    state.preview_flag.replace(flag);
    const uint64_t id = state.take_id();
    return id_or_error(state.send(cmd::Preview{*input, std::move(*recipe), std::move(flag), id}), id);
}

Result<Json> start_job(AppState& state, CommandCall& call) {
    auto input = call.string_arg("input");
    if (!input) return std::move(input).error();
    auto output = call.string_arg("output");
    if (!output) return std::move(output).error();
    auto recipe = call.recipe_arg("recipe");
    if (!recipe) return std::move(recipe).error();
    state.telemetry.track("repair_run");
    if (recipe->upsampler) state.telemetry.track("upsample_run");
    CancelFlag flag = new_cancel_flag();
    // The earlier repair's flag is released without being set, so from now on cancel_job reaches
    // only the newest repair.
    state.job_flag.replace(flag);
    const uint64_t id = state.take_id();
    return id_or_error(state.send(cmd::Job{*input, *output, std::move(*recipe), std::move(flag), id}), id);
}

// Sets only the latest flag in the slot. With no flag held it does nothing and still returns null,
// and batch_cancel behaves the same way.
Result<Json> cancel_job(AppState& state, CommandCall&) {
    state.job_flag.cancel();
    return Json(nullptr);
}

Result<Json> batch_run(AppState& state, CommandCall& call) {
    auto paths = call.string_list_arg("paths");
    if (!paths) return std::move(paths).error();
    auto out_dir = call.string_arg("outDir");
    if (!out_dir) return std::move(out_dir).error();
    auto recipe = call.recipe_arg("recipe");
    if (!recipe) return std::move(recipe).error();
    // Runs after every argument has been taken, so type errors are reported first. An empty list
    // is rejected before any telemetry is sent or any id is used.
    if (paths->empty()) return Error("no files given");
    // batch_run is tracked with the file count as its value; for example, 3 paths give 3.0.
    state.telemetry.send(telemetry::msg::Track{{"batch_run", static_cast<double>(paths->size())}});
    CancelFlag flag = new_cancel_flag();
    state.batch_flag.replace(flag);
    const uint64_t id = state.take_id();
    // Each path string becomes an fs::path. Nothing here checks that the files exist.
    std::vector<fs::path> inputs(paths->begin(), paths->end());
    return id_or_error(state.send(cmd::Batch{std::move(inputs), *out_dir, std::move(*recipe), std::move(flag), id}),
                       id);
}

Result<Json> batch_cancel(AppState& state, CommandCall&) {
    state.batch_flag.cancel();
    return Json(nullptr);
}

}  // namespace tavelin::desktop
