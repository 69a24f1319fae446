// The one inference environment of the process, shared by every session.
#pragma once

#include <onnxruntime_c_api.h>

#include <memory>

#include "tavelin/error.hpp"

namespace tavelin::ort {

using Environment = std::shared_ptr<OrtEnv>;

// Created by the first caller under a process-wide mutex and kept until the process ends; a failed
// creation is tried again by the next caller.
Result<Environment> shared_environment();

}  // namespace tavelin::ort
