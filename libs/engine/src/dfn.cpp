#include "dfn.hpp"

namespace tavelin {

Result<std::unique_ptr<Denoiser>> Denoiser::load(const std::filesystem::path&, float) {
    return Error("the denoiser stage is not available in this build");
}
Result<void> Denoiser::push(std::span<const float>, std::vector<float>&) { return ok(); }
Result<void> Denoiser::finish(std::vector<float>&) { return ok(); }

}  // namespace tavelin
