// Payloads of the worker's events, members in their fixed order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::desktop {

// The outcome of one repair, also the payload of "tavelin:done".
struct DoneEvent {
    uint64_t id = 0;
    bool ok = false;
    bool cancelled = false;
    std::optional<std::filesystem::path> out_path;
    std::optional<double> wall_s;
    std::optional<std::string> error;
};

Json probe_json(const Probe& p);
Json probed_event(uint64_t id, const std::filesystem::path* path, const Probe* probe, const std::string* error);
Json progress_event(uint64_t id, double frac, Phase phase, uint64_t eta_s);
Json done_event(const DoneEvent& d);
Json preview_event(uint64_t id, const std::filesystem::path* before, const std::filesystem::path* after, double start_s,
                   const std::string* error);
Json batch_progress_event(uint64_t id, size_t index, size_t total, const std::filesystem::path& path, bool ok,
                          const std::optional<std::string>& error);
Json batch_done_event(uint64_t id, size_t done, size_t total, bool cancelled);

}  // namespace tavelin::desktop
