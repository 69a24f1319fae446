// Paths the user hands the page by dropping or choosing files. The page holds paths as UTF-8 text,
// so a name whose bytes are not UTF-8 would come back naming another file (or none), and a file://
// address of another computer names a file that is not on this one. Such items are left out, and
// the user is told why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::shell {

class HandedPaths {
public:
    // A local file's path, as the system gives it.
    void add_local(std::string native_path);
    // A file:// address whose host is not this computer (`local_path` is the path part).
    void add_remote(std::string_view host, std::string_view local_path);

    // The accepted paths, in the order they came.
    const std::vector<std::string>& paths() const { return paths_; }
    // One line telling what was left out and why; none when nothing was.
    std::optional<std::string> refused() const;

private:
    std::vector<std::string> paths_;
    std::optional<std::string> first_refusal_;
    size_t refusals_ = 0;
};

// What a file dialog answers the page, as JSON text: null when nothing was chosen, else the path
// (one-file dialogs) or the list of paths. A several-file choice that left items out beside good
// paths answers {"paths": [...], "refused": "..."}, as a drop carries them; a choice with no path
// left fails with the reason.
Result<std::string> dialog_answer(const HandedPaths& handed, bool multiple);

// A drag event for the page: {"type", "paths"}, and on a drop that left items out, "refused".
std::string drag_event(std::string_view type, const HandedPaths& handed);

// True when a file:// address's host names this computer: none, "localhost", or its own name.
bool is_this_host(std::string_view host, std::string_view own_name);

}  // namespace tavelin::shell
