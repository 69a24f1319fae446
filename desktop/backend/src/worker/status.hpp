// The worker state the UI shows, shared between the command layer (reads) and the worker (writes).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json.hpp"
#include "locked.hpp"

namespace tavelin::desktop {

struct Status {
    const char* state = "loading";  // "loading" | "working" | "ready"
    std::optional<std::string> message;
};

using SharedStatus = std::shared_ptr<Locked<Status>>;

inline SharedStatus new_shared_status() { return std::make_shared<Locked<Status>>(Status{"loading", std::nullopt}); }

// {"state":...,"message":... or null}
Json status_json(const Status& s);

}  // namespace tavelin::desktop
