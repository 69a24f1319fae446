// Addresses of the maker's online service, shared by the usage statistics and the update check.
#pragma once

#include <string>

namespace tavelin {

// The service base URL: $HOLLOWICK_API_BASE when set and valid UTF-8 (used unchanged, even empty),
// else the build's built-in base (the maker's site over https, no trailing slash).
std::string api_base();

}  // namespace tavelin
