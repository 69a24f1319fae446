// One repair: do_job, its rate-limited progress events and the "tavelin:done" event.
#include <cmath>
#include <limits>
#include <system_error>

#include "worker/tavelin.hpp"
#include "tavelin/text.hpp"

namespace tavelin::desktop {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start, Clock::time_point now) {
    if (now < start) return 0.0;
    return std::chrono::duration<double>(now - start).count();
}

bool path_entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::string failure_text(const Error& e) { return one_line(e.to_string()); }

std::string unreadable_file_text(const Error& probe_error) {
    return "Could not read this file: " + one_line(probe_error.outermost());
}

uint64_t eta_seconds(double frac, double elapsed_s) {
    if (!(frac > 0.02)) return 0;
    const double eta = (1.0 - frac) * elapsed_s / frac;
    if (!(eta > 0.0)) return 0;  // negative or not a number
    if (eta >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(eta);
}

JobProgress::JobProgress(ShellHost& host, uint64_t id, Clock::time_point started)
    : host_(host), id_(id), started_(started), last_emit_(Clock::now()) {}

void JobProgress::operator()(double frac, Phase phase) { at(Clock::now(), frac, phase); }

void JobProgress::at(Clock::time_point now, double frac, Phase phase) {
    if (!(frac >= 1.0)) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emit_).count();
        if (since < 150) return;
    }
    last_emit_ = now;
    const uint64_t eta = eta_seconds(frac, seconds_since(started_, now));
    host_.emit("tavelin:progress", to_compact(progress_event(id_, frac, phase, eta)));
}

namespace tavelin {
namespace {

// The loudness pass keeps its temporary file in the cache folder, which a fresh install does not
// have until something creates it. When it cannot be made, the engine uses the output's folder.
std::optional<std::filesystem::path> loudness_temp_dir(const ShellHost& host) {
    auto dir = host.app_cache_dir();
    std::error_code ec;
    if (dir && !std::filesystem::create_directories(*dir, ec) && ec) dir.reset();
    return dir;
}

}  // namespace

DoneEvent do_job(ShellHost& host, std::optional<Engine>& engine, uint64_t id, const std::filesystem::path& input,
                 const std::filesystem::path& output, const JobRecipe& job_recipe, const std::atomic<bool>& cancel,
                 std::optional<Result<Probe>> probed) {
    DoneEvent done;
    done.id = id;
    if (!engine) {
        done.error = kNoEngineText;
        return done;
    }
    auto recipe = job_recipe.to_recipe();
    if (!recipe) {
        done.error = recipe.error().to_string();
        return done;
    }
    auto probe = probed ? std::move(*probed) : engine->ffmpeg().probe(input);
    if (!probe) {
        done.error = unreadable_file_text(probe.error());
        return done;
    }
    const auto started = Clock::now();
    JobProgress progress(host, id, started);
    Job job{*recipe, input, output, loudness_temp_dir(host), std::move(*probe)};
    // Only a file this job could have made is removed after a failure; one that was there before
    // (the input itself, or a file the user chose to replace) is left alone.
    const bool output_existed = path_entry_exists(output);
    auto result = engine->run(job, std::ref(progress), cancel);
    if (!result) {
        if (!output_existed) {
            std::error_code ec;
            std::filesystem::remove(output, ec);
        }
        done.error = failure_text(result.error());
    } else if (*result) {
        done.ok = true;
        done.out_path = output;
        done.wall_s = seconds_since(started, Clock::now());
    } else {
        done.cancelled = true;
    }
    return done;
}

void handle_job(ShellHost& host, std::optional<Engine>& engine, const SharedStatus& status, const cmd::Job& c) {
    set_status(host, status, "working");
    const DoneEvent done = do_job(host, engine, c.id, c.input, c.output, c.recipe, *c.cancel);
    host.emit("tavelin:done", to_compact(done_event(done)));
    set_status(host, status, "ready");
}

}  // namespace tavelin
}  // namespace tavelin::desktop
