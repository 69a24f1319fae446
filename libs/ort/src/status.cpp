/*
 * Resolves the library's C API once and turns each status it returns into an error value prefixed
 * "ort: ".
 */
#include "status.hpp"

namespace tavelin::ort {

const OrtApi* api() {
    static const OrtApi* const a = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return a;
}

Error error(const std::string& message) { return Error("ort: " + message); }

Result<void> check(OrtStatus* status) {
    if (!status) return ok();
    std::string message = api()->GetErrorMessage(status);
    api()->ReleaseStatus(status);
    return error(message);
}

}  // namespace tavelin::ort
