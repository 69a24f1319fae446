// Which URLs the programs may talk to over the network.
#pragma once

#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin {

// Accepts an https URL, or a plain http URL whose host is a loopback address (127.0.0.0/8, ::1,
// "localhost"), so that local test servers work while nothing leaves the machine unencrypted.
// Anything else (another scheme, plain http to any other host, no host) is an error naming the URL.
Result<void> check_url_transport(std::string_view url);

}  // namespace tavelin
