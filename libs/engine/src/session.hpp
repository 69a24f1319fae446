// Sessions of the network stages: one per model file, built the one way every stage loads its
// networks (graph optimisations up to the layout level, execution providers chosen by efficiency).
#pragma once

#include <filesystem>
#include <memory>

#include "tavelin/error.hpp"
#include "tavelin/ort/session.hpp"

namespace tavelin {

using ort::Session;
using ort::shape_text;
using ort::Tensor;

// A ready session for one model file; failures to load carry the context "loading {path}".
Result<std::unique_ptr<Session>> build_session(const std::filesystem::path& model);

// How many times this process has created the inference environment (it should be once).
inline size_t ort_environment_creations() { return ort::environment_creations(); }

}  // namespace tavelin
