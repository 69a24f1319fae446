// Previews: the same excerpt rendered with every option off and with the user's recipe.
#include <algorithm>
#include <system_error>

#include "worker/tavelin.hpp"

namespace tavelin::desktop {

// length is d clamped to 1..20 s, and start is a tenth of d, moved back so the excerpt ends by d.
// For d = 100 this gives length 20 and start 10; for d = 5, length 5 and start 0.
PreviewWindow preview_window(double d) {
    const double length = std::max(std::min(d, 20.0), 1.0);
    const double start = std::min(0.1 * d, std::max(d - length, 0.0));
    return {start, length};
}

namespace tavelin {
namespace {

struct PreviewOutcome {
    bool ok = false;
    double start_s = 0.0;
    std::optional<std::string> error;  // none when written or cancelled
    std::filesystem::path before, after;
};

PreviewOutcome render(ShellHost& host, std::optional<Engine>& engine, const cmd::Preview& c) {
    PreviewOutcome out;
    // Returns a copy of out with the error set, so ok stays false.
    auto fail = [&](std::string text) {
        out.error = std::move(text);
        return out;
    };
    if (!engine) return fail(kNoEngineText);
    auto recipe = c.recipe.to_recipe();
    if (!recipe) return fail(recipe.error().to_string());
    const auto cache = host.app_cache_dir();
    if (!cache) return fail("cannot resolve the cache directory");
    const std::filesystem::path view = *cache / "view";
    std::error_code ec;
    std::filesystem::create_directories(view, ec);
    // An existing folder is not an error; ec is set only when creation fails.
    if (ec) return fail("cannot resolve the cache directory");
    auto probe = engine->ffmpeg().probe(c.input);
    if (!probe) return fail(unreadable_file_text(probe.error()));
    const std::string id = std::to_string(c.id);
    // Names derive from the request id, so a repeated id overwrites the earlier pair.
    out.before = view / ("preview-" + id + "-before.wav");
    out.after = view / ("preview-" + id + "-after.wav");
    const PreviewWindow w = preview_window(probe->duration_s);

    const Recipe all_off{};
    using Step = std::pair<const Recipe*, const std::filesystem::path*>;
    // The all-off version is rendered first. If that fails or is cancelled, the recipe's version
    // is never attempted.
    for (const auto& [r, path] : {Step{&all_off, &out.before}, Step{&*recipe, &out.after}}) {
        auto written = engine->run_preview(c.input, *r, *path, *c.cancel, w.start_s, w.length_s);
        if (!written) return fail(failure_text(written.error()));
        // A false result means cancelled: no error is set, ok stays false, and the start is still
        // reported.
        if (!*written) {
            out.start_s = w.start_s;
            return out;
        }
    }
    out.ok = true;
    out.start_s = w.start_s;
    return out;
}

}  // namespace

void handle_preview(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Preview& c) {
    set_status(host, status, "working");
    const PreviewOutcome o = render(host, engine, c);
    // Paths are sent only on success, so a failed or cancelled preview carries nulls even if the
    // before file was written.
    const std::string* error = o.error ? &*o.error : nullptr;
    host.emit("tavelin:preview",
              to_compact(preview_event(c.id, o.ok ? &o.before : nullptr, o.ok ? &o.after : nullptr, o.start_s, error)));
    set_status(host, status, "ready");
}

}  // namespace tavelin
}  // namespace tavelin::desktop
