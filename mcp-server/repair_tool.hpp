// The repair_audio tool: argument checks, recipe and output naming, one engine per process.
#pragma once

#include <filesystem>
#include <optional>

#include "mcp.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::mcp {

ToolDef repair_audio_tool();

// The recipe the arguments ask for; members of the wrong JSON type take their defaults.
Recipe recipe_from_arguments(const Json& arguments);

// "{stem} (repaired).{ext}" beside the input: wav for audio, the input's own extension for video.
std::filesystem::path default_output_path(const std::filesystem::path& input, const Probe& probe);

// Checks the arguments, fills the engine slot when it is empty, runs one job.
ToolReply repair(std::optional<Engine>& engine, const Json& arguments);

class RepairHandler : public ToolHandler {
public:
    ToolReply operator()(const std::string& tool, const Json& arguments) override;

private:
    std::optional<Engine> engine_;  // created by the first call that gets past the argument checks
};

}  // namespace tavelin::mcp
