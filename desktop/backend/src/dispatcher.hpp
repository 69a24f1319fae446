// The Backend behind the shell's interface: the dispatcher over the command table and the exit hook.
#pragma once

#include <memory>

#include "app_state.hpp"
#include "tavelin/desktop/backend.hpp"

namespace tavelin::desktop {

// A back end over an existing state (setup builds one; tests may build their own).
std::unique_ptr<Backend> make_backend(ShellHost& host, std::shared_ptr<AppState> state);

}  // namespace tavelin::desktop
