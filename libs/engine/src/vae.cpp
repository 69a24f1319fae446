#include "vae.hpp"

namespace tavelin {

Result<std::unique_ptr<Upsampler>> Upsampler::load(const std::filesystem::path&) {
    return Error("the codec stage is not available in this build");
}
void Upsampler::reset() {}
Result<void> Upsampler::push(std::span<const float>, std::vector<float>&) { return ok(); }
Result<void> Upsampler::finish(std::vector<float>&) { return ok(); }

}  // namespace tavelin
