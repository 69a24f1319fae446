/*
 * Fetches and judges the update manifest. check_updates streams the response into BodyCollector,
 * which refuses a non-2xx status and caps the body at kManifestLimit. parse_manifest then decodes
 * the JSON, and compare_versions sets the two flags from it. Each failure along the way becomes
 * one error text that names the service host, and to_json shapes the result for the UI.
 */
#include "updates/update_check.hpp"

#include "json.hpp"
#include "updates/semver.hpp"
#include "tavelin/http.hpp"

#ifndef TAVELIN_SERVICE_HOST
#error "TAVELIN_SERVICE_HOST must be set by the build"
#endif

namespace tavelin::desktop::update {
namespace {

// These are the only members whose repetition parse_manifest refuses; a repeated unknown member is
// ignored.
constexpr const char* kManifestMembers[] = {"latest", "minSupported", "notes", "url"};

// Three outcomes: an empty optional when the key is absent or null, the text when it is a string,
// and an error naming the key for any other type.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return Error("invalid type: " + describe_json(*it) + ", expected a string (member \"" + key + "\")");
    return std::optional<std::string>(it->get<std::string>());
}

// False when either version is missing or the candidate does not parse. Otherwise the defaulted
// comparison orders major, then minor, then patch, so "1.10.0" beats a running 1.9.3, and an equal
// version is not newer.
bool newer(const std::optional<std::string>& candidate, const std::optional<Version>& running) {
    if (!candidate || !running) return false;
    const auto v = semver(*candidate);
    return v && *v > *running;
}

// A manifest is a few hundred bytes; anything past this is not one, however long the server goes on.
constexpr std::size_t kManifestLimit = 1024 * 1024;

class BodyCollector final : public http::ResponseSink {
public:
    Result<void> on_head(const http::ResponseHead& head) override {
        if (head.status < 200 || head.status > 299) return Error("update check failed (" + head.status_text() + ")");
        return ok();
    }
    Result<void> on_data(std::string_view chunk) override {
        // The check is a subtraction so the sum is never formed; body_ never exceeds the limit, so
        // the difference cannot wrap. A chunk that exactly fills the limit is still accepted.
        if (chunk.size() > kManifestLimit - body_.size()) {
            // The flag lets check_updates tell this stop apart from a status refusal in on_head.
            too_large_ = true;
            // The division gives 1, so the text reads "1 MiB".
            return Error("the body is larger than " + std::to_string(kManifestLimit / (1024 * 1024)) + " MiB");
        }
        body_.append(chunk);
        return ok();
    }
    const std::string& body() const { return body_; }
    bool too_large() const { return too_large_; }

private:
    std::string body_;
    bool too_large_ = false;
};

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view body) {
    auto parsed = json::parse<Json>(body);
    if (!parsed) return Error(parsed.error().to_string());
    const Json& root = parsed->value;
    if (!root.is_object()) return Error("invalid type: " + describe_json(root) + ", expected struct UpdateManifest");
    // Only top-level repetitions are looked at, and the first repeated name that is a manifest
    // member produces the error.
    for (const auto& twice : parsed->repeated_keys("")) {
        for (const char* member : kManifestMembers) {
            if (twice == member) return Error("duplicate field `" + twice + "`");
        }
    }
    UpdateManifest m;
    // Members are checked in this order, so with several bad ones the error names the first here,
    // not the first in the text.
    auto latest = optional_text(root, "latest");
    if (!latest) return std::move(latest).error();
    auto min_supported = optional_text(root, "minSupported");
    if (!min_supported) return std::move(min_supported).error();
    auto notes = optional_text(root, "notes");
    if (!notes) return std::move(notes).error();
    auto url = optional_text(root, "url");
    if (!url) return std::move(url).error();
    // Values are moved only after all four reads succeeded, so no partial manifest is ever filled
    // in.
    m.latest = std::move(*latest);
    m.min_supported = std::move(*min_supported);
    m.notes = std::move(*notes);
    m.url = std::move(*url);
    return m;
}

UpdateInfo compare_versions(const UpdateManifest& manifest, std::string_view running_version) {
    const auto running = semver(running_version);
    UpdateInfo info;
    info.latest = manifest.latest;
    info.url = manifest.url;
    info.notes = manifest.notes;
    // An unparsable running version makes both flags false.
    info.update_available = newer(manifest.latest, running);
    info.update_required = newer(manifest.min_supported, running);
    return info;
}

Result<UpdateInfo> check_updates(const std::string& base, std::string_view running_version,
                                 std::string_view service_host, std::shared_ptr<const std::atomic<bool>> abort) {
    const std::string host(service_host);
    BodyCollector sink;
    http::Client client;
    client.set_abort_flag(std::move(abort));
    http::Request request;
    request.url = base + "/api/updates/tavelin";
    const http::Outcome outcome = client.send(request, sink);
    switch (outcome.kind) {
        case http::Outcome::Kind::Complete: break;
        case http::Outcome::Kind::Stopped:
            // The size cap is reported as a decoding failure that names the host. Any other stop
            // reason, such as on_head's "update check failed (404 Not Found)", is passed on
            // unchanged.
            if (sink.too_large())
                return Error("unexpected response from " + host +
                             ": error decoding response body: " + outcome.stop_reason->to_string());
            return *outcome.stop_reason;
        case http::Outcome::Kind::SendFailed: return Error("could not reach " + host + ": " + outcome.client_error);
        case http::Outcome::Kind::BodyFailed:
            return Error("unexpected response from " + host +
                         ": error decoding response body: " + outcome.client_error);
    }
    // Only a complete transfer reaches this point, so the body is whole and at most 1 MiB.
    auto manifest = parse_manifest(sink.body());
    if (!manifest)
        return Error("unexpected response from " + host +
                     ": error decoding response body: " + manifest.error().to_string());
    return compare_versions(*manifest, running_version);
}

std::string_view builtin_service_host() { return TAVELIN_SERVICE_HOST; }

Json to_json(const UpdateInfo& info) {
    Json j;
    // Absent texts become JSON null rather than being left out, so all five members are always
    // present.
    const auto text_or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    j["latest"] = text_or_null(info.latest);
    j["url"] = text_or_null(info.url);
    j["notes"] = text_or_null(info.notes);
    j["updateAvailable"] = info.update_available;
    j["updateRequired"] = info.update_required;
    return j;
}

}  // namespace tavelin::desktop::update
