// The C API of the loaded library and the mapping of its failures to error values.
#pragma once

#include <onnxruntime_c_api.h>

#include <string>

#include "tavelin/error.hpp"

namespace tavelin::ort {

// Null when the loaded library does not offer the API version these headers declare.
const OrtApi* api();

// "ort: {message}".
Error error(const std::string& message);

// Success for a null status; otherwise "ort: {}" with the library's message. Releases the status.
Result<void> check(OrtStatus* status);

}  // namespace tavelin::ort
