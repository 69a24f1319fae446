/*
 * Collects the paths from one drop or dialog choice, accepting local paths whose bytes are valid
 * UTF-8 and refusing the rest. Only the first refusal's message is kept, with a count of all of
 * them, and refused folds that into one line. dialog_answer and drag_event turn the collection
 * into the JSON text the page receives.
 */
#include "handed_paths.hpp"

#include <filesystem>

#include "tavelin/json.hpp"
#include "tavelin/text.hpp"

namespace tavelin::shell {
namespace {

// For messages only: the last path component, made readable even when its bytes are not UTF-8; a
// path ending in a slash such as "/a/" has an empty filename, so the whole path is shown.
std::string name_of(std::string_view path) {
    const std::string name = std::filesystem::path(path).filename().native();
    return lossy_utf8(name.empty() ? path : name);
}

// ASCII folding only, which is enough for host names such as "localhost".
bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void HandedPaths::add_local(std::string native_path) {
    if (is_valid_utf8(native_path)) {
        paths_.push_back(std::move(native_path));
        return;
    }
    // Later refusals are only counted, so the message names the first item.
    if (!first_refusal_) {
        first_refusal_ = "\"" + name_of(native_path) +
                         "\" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.";
    }
    ++refusals_;
}

void HandedPaths::add_remote(std::string_view host, std::string_view local_path) {
    if (!first_refusal_) {
        first_refusal_ = "\"" + name_of(local_path) + "\" is on another computer (" + lossy_utf8(host) +
                         "). Copy it to this computer and open it from there.";
    }
    ++refusals_;
}

// Three refusals give the first message plus " 2 more files were left out too."; two give " 1 more
// file was".
std::optional<std::string> HandedPaths::refused() const {
    if (!first_refusal_ || refusals_ == 1) return first_refusal_;
    const size_t more = refusals_ - 1;
    return *first_refusal_ + " " + std::to_string(more) + (more == 1 ? " more file was" : " more files were") +
           " left out too.";
}

Result<std::string> dialog_answer(const HandedPaths& handed, bool multiple) {
    const auto& paths = handed.paths();
    if (const auto refused = handed.refused()) {
        // With nothing accepted, or a one-file dialog, the refusal becomes the error itself.
        if (paths.empty() || !multiple) return Error(*refused);
        json::Ordered answer;
        answer["paths"] = paths;
        answer["refused"] = *refused;
        return json::compact(answer);
    }
    // No refusal and no path means the dialog was cancelled.
    if (paths.empty()) return json::compact(json::Ordered(nullptr));
    // A one-file dialog answers only the first path.
    return multiple ? json::compact(json::Ordered(paths)) : json::compact(json::Ordered(paths.front()));
}

std::string drag_event(std::string_view type, const HandedPaths& handed) {
    json::Ordered event;
    event["type"] = type;
    event["paths"] = handed.paths();
    // The refusal line goes only on "drop"; enter, over and leave carry the accepted paths alone.
    if (const auto refused = handed.refused(); refused && type == "drop") event["refused"] = *refused;
    return json::compact(event);
}

// When `own_name` is empty only an empty host or "localhost" counts as this computer.
bool is_this_host(std::string_view host, std::string_view own_name) {
    return host.empty() || same_ascii_ignoring_case(host, "localhost") ||
           (!own_name.empty() && same_ascii_ignoring_case(host, own_name));
}

}  // namespace tavelin::shell
