/*
 * Builds one model file's session with default ort::SessionOptions.
 */
#include "session.hpp"

namespace tavelin {

Result<std::unique_ptr<Session>> build_session(const std::filesystem::path& model) {
    return Session::from_file(model, ort::SessionOptions{});
}

}  // namespace tavelin
