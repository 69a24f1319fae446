// Requests from the command layer to the worker thread, one channel, handled in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "commands/cancel.hpp"
#include "worker/job_recipe.hpp"
#include "tavelin/channel.hpp"

namespace tavelin::desktop {

namespace fs = std::filesystem;

namespace cmd {
// Names the folder the worker's Engine is to be built from.
struct Reload {
    fs::path engine_dir;
};
// Asks for the probe of the file at path; id is passed on with the request to the worker's
// handler.
struct Probe {
    fs::path path;
    uint64_t id = 0;
};
struct Preview {
    fs::path input;
    JobRecipe recipe;
    CancelFlag cancel;
    uint64_t id = 0;
};
// One repair from input to output with the given recipe; cancel is the flag the worker checks to
// stop the run early.
struct Job {
    fs::path input;
    fs::path output;
    JobRecipe recipe;
    CancelFlag cancel;
    uint64_t id = 0;
};
// Several inputs repaired with one recipe into the folder out_dir, under one id and one cancel
// flag.
struct Batch {
    std::vector<fs::path> inputs;
    fs::path out_dir;
    JobRecipe recipe;
    CancelFlag cancel;
    uint64_t id = 0;
};
}  // namespace cmd

using Cmd = std::variant<cmd::Reload, cmd::Probe, cmd::Preview, cmd::Job, cmd::Batch>;
using CmdSender = ChannelSender<Cmd>;
using CmdReceiver = ChannelReceiver<Cmd>;

}  // namespace tavelin::desktop
