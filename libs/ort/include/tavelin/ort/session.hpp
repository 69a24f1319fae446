// ONNX Runtime sessions: one per network, all sharing the process's one inference environment.
// Every failure of the library is an error value "ort: {library text}"; loading a model file adds
// the context "loading {path}".
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavelin/error.hpp"
#include "tavelin/ort/tensor.hpp"

namespace tavelin::ort {

struct SessionOptions {
    GraphOptimizationLevel optimization = ORT_ENABLE_LAYOUT;
    // Execution-provider selection by maximum efficiency; a library that cannot honour it still
    // gives a working CPU session.
    bool max_efficiency_policy = true;
    // Threads of the session's own intra-operator pool; unset leaves the library's default.
    std::optional<int> intra_op_threads;
};

class Session {
public:
    // A missing file fails with "File at `{path}` does not exist" before the library is asked.
    static Result<std::unique_ptr<Session>> from_file(const std::filesystem::path& model,
                                                      const SessionOptions& options = {});
    // A model held in memory; failures carry no context of their own.
    static Result<std::unique_ptr<Session>> from_bytes(std::span<const std::uint8_t> model,
                                                       const SessionOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // One float input built from (shape, values), all outputs requested; returns a copy of the first.
    Result<Tensor> run(const char* input_name, std::span<const int64_t> shape, std::span<const float> values);

    // The general form. `outputs` has one slot per output name: a tensor there is written in place,
    // a null slot receives a tensor the library allocates, which the caller then owns. On failure
    // the slots that were null are null again.
    Result<void> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                     std::span<const char* const> output_names, std::span<OrtValue*> outputs);

private:
    struct Handles;
    Session(std::unique_ptr<Handles> handles, std::vector<std::string> inputs, std::vector<std::string> outputs);
    static Result<std::unique_ptr<Session>> open(const std::filesystem::path* file, std::span<const std::uint8_t> bytes,
                                                 const SessionOptions& options);

    std::unique_ptr<Handles> h_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

// How many times this process has created the inference environment (once, after the first session).
size_t environment_creations();

}  // namespace tavelin::ort
