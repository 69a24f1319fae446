// get_status and reveal_path.
#include <system_error>

#include "commands/command.hpp"

namespace tavelin::desktop {

Result<Json> get_status(AppState& state, CommandCall&) { return status_json(state.status->get()); }

Result<Json> reveal_path(AppState&, CommandCall& call) {
    auto path = call.string_arg("path");
    if (!path) return std::move(path).error();
    // The system calls would stop at the NUL and act on another file than the one named.
    if (path->find('\0') != std::string::npos) return Error("the path contains a NUL character");
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(*path), ec);
    if (ec) return Error(ec.message());
    TAVELIN_TRY(call.host().reveal_item(canonical));
    return Json(nullptr);
}

}  // namespace tavelin::desktop
