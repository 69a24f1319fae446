// The update check: the maker's service answers a small manifest naming the newest version and the
// oldest one still supported; both are compared with the running version.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"
#include "tavelin/json.hpp"

namespace tavelin::desktop::update {

struct UpdateManifest {
    std::optional<std::string> latest;
    std::optional<std::string> min_supported;
    std::optional<std::string> notes;
    std::optional<std::string> url;
};

struct UpdateInfo {
    std::optional<std::string> latest;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    bool update_available = false;
    bool update_required = false;
};

// Decodes the service's JSON answer; other members are ignored, null counts as absent. The error text
// describes what did not decode.
Result<UpdateManifest> parse_manifest(std::string_view body);

// Compares the manifest's versions with the running one; an unparsable version clears its flag.
UpdateInfo compare_versions(const UpdateManifest& manifest, std::string_view running_version);

// GET "{base}/api/updates/tavelin". Errors name `service_host` (the built-in service's host, also when
// the base is overridden): "could not reach {host}: ...", "update check failed (404 Not Found)",
// "unexpected response from {host}: ..." (also for a body over 1 MiB, which is not read further).
// A set `abort` flag ends the request early (shutting down).
Result<UpdateInfo> check_updates(const std::string& base, std::string_view running_version,
                                 std::string_view service_host,
                                 std::shared_ptr<const std::atomic<bool>> abort = nullptr);

// The host name of the built-in service address.
std::string_view builtin_service_host();

// {"latest","url","notes","updateAvailable","updateRequired"} in this order.
json::Ordered to_json(const UpdateInfo& info);

}  // namespace tavelin::desktop::update
