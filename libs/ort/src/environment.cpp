#include "environment.hpp"

#include <mutex>
#include <string>

#include "status.hpp"
#include "tavelin/ort/session.hpp"

namespace tavelin::ort {

namespace {

// The library's log never reaches anyone: standard error may belong to a protocol host.
void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

struct EnvironmentSlot {
    std::mutex mutex;
    Environment env;
    size_t creations = 0;
};

// Never destroyed: sessions held by static objects may outlive any ordering of static destructors.
EnvironmentSlot& slot() {
    static EnvironmentSlot* const s = new EnvironmentSlot;
    return *s;
}

}  // namespace

Result<Environment> shared_environment() {
    if (!api()) return error("the ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION));
    EnvironmentSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.env) {
        OrtEnv* raw = nullptr;
        TAVELIN_TRY(
            check(api()->CreateEnvWithCustomLogger(discard_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "default", &raw)));
        s.env = Environment(raw, [](OrtEnv* e) { api()->ReleaseEnv(e); });
        ++s.creations;
    }
    return s.env;
}

size_t environment_creations() {
    EnvironmentSlot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.creations;
}

}  // namespace tavelin::ort
