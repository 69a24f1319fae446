/*
 * Picks the service base URL from the environment or from TAVELIN_SERVICE_BASE_URL, which the
 * build must define or compilation stops.
 */
#include "tavelin/service.hpp"

#include <cstdlib>

#include "tavelin/text.hpp"

#ifndef TAVELIN_SERVICE_BASE_URL
#error "TAVELIN_SERVICE_BASE_URL must be set by the build"
#endif

namespace tavelin {

std::string api_base() {
    if (const char* v = std::getenv("HOLLOWICK_API_BASE"); v && is_valid_utf8(v)) return v;
    return TAVELIN_SERVICE_BASE_URL;
}

}  // namespace tavelin
