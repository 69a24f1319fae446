// The Backend behind the shell's interface: the dispatcher over the command table and the exit hook.
#pragma once

#include <memory>
#include <thread>

#include "commands/app_state.hpp"
#include "tavelin/desktop/backend.hpp"

namespace tavelin::desktop {

// A back end over an existing state (setup builds one; tests may build their own). `worker`, when
// given, is the thread serving the state's channel: destroying the back end cancels the running
// requests, closes the channel and joins it.
std::unique_ptr<Backend> make_backend(ShellHost& host, std::shared_ptr<AppState> state, std::thread worker = {});

}  // namespace tavelin::desktop
