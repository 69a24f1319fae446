// The JSON forms of a usage event: the queue file's line and the upload batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/telemetry.hpp"

namespace tavelin::telemetry {

// Queue-file line: {"e":...,"d":...} with "d" left out when absent, non-finite as null.
std::string queue_line(const Event& ev);
// Reads one queue-file line: an object with "e" (string) and optional "d" (number or null), or an
// array [name] / [name, number-or-null]. None for anything else.
std::optional<Event> parse_queue_line(std::string_view line);
// The upload body: members "app", "events", "installId", "os", "version", in that order.
std::string batch_body(const std::string& app, const std::vector<Event>& events, const std::string& install_id,
                       const std::string& os, const std::string& version);

}  // namespace tavelin::telemetry
