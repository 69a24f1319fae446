#include "mf2.hpp"

namespace tavelin {

Result<std::unique_ptr<SeEnhancer>> SeEnhancer::load(const std::filesystem::path&) {
    return Error("the studio stage is not available in this build");
}
void SeEnhancer::reset() {}
Result<void> SeEnhancer::push(std::span<const float>, std::vector<float>&) { return ok(); }
Result<void> SeEnhancer::finish(std::vector<float>&) { return ok(); }

Result<std::unique_ptr<SrEnhancer>> SrEnhancer::load(const std::filesystem::path&) {
    return Error("the bandwidth stage is not available in this build");
}
void SrEnhancer::reset() {}
Result<void> SrEnhancer::push(std::span<const float>, std::vector<float>&) { return ok(); }
Result<void> SrEnhancer::finish(std::vector<float>&) { return ok(); }

}  // namespace tavelin
