// get_settings and set_analytics.
#include "commands/command.hpp"

namespace tavelin::desktop {

// Reads the settings file again on each call rather than using the cached copy.
Result<Json> get_settings(AppState&, CommandCall& call) { return settings_json(settings::load(call.host())); }

Result<Json> set_analytics(AppState& state, CommandCall& call) {
    auto enabled = call.bool_arg("enabled");
    if (!enabled) return std::move(enabled).error();
    // Only after the file is saved successfully are the cached settings and telemetry's enabled
    // state changed, so a failed save leaves both untouched.
    Settings s = settings::load(call.host());
    s.analytics = *enabled;
    TAVELIN_TRY(settings::save(call.host(), s));
    state.settings.with([&](Settings& cached) { cached.analytics = *enabled; });
    state.telemetry.send(telemetry::msg::SetEnabled{*enabled});
    return Json(nullptr);
}

}  // namespace tavelin::desktop
