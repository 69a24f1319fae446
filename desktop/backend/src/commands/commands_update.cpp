// check_updates (answered later, from the background runtime) and open_update_url.
#include "commands/command.hpp"
#include "tavelin/service.hpp"
#include "updates/update_check.hpp"

namespace tavelin::desktop {

Result<Json> check_updates(AppState& state, CommandCall& call) {
    Responder respond = call.defer();
    auto abort = state.runtime.stop_flag();
    auto started = state.runtime.spawn([respond, abort]() mutable {
        auto info = update::check_updates(api_base(), TAVELIN_VERSION, update::builtin_service_host(), abort);
        respond(info ? reply_ok(update::to_json(*info)) : reply_error(info.error().to_string()));
    });
    if (!started) respond(reply_error(started.error().to_string()));
    return Json(nullptr);
}

Result<Json> open_update_url(AppState&, CommandCall& call) {
    auto url = call.string_arg("url");
    if (!url) return std::move(url).error();
    // The browser would be handed the text before the NUL, another address than the one checked.
    if (url->find('\0') != std::string::npos) return Error("the url contains a NUL character");
    if (!url->starts_with("https://")) return Error("refusing to open a non-https url");
    if (auto opened = call.host().open_url(*url); !opened)
        return Error("could not open the browser: " + opened.error().to_string());
    return Json(nullptr);
}

}  // namespace tavelin::desktop
