// ONNX Runtime sessions for the network stages: one process-wide environment, one session per
// model file, one named float input per run and the first output read back as floats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavelin/error.hpp"

struct OrtStatus;

namespace tavelin {

// A float tensor read out of a session: its shape and its values in row-major order.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// Dimensions as "[1, 496, 960]".
std::string shape_text(std::span<const int64_t> shape);

// Turns a failed ONNX Runtime status into "ort: {}" with the library's message (and releases it).
Result<void> ort_result(OrtStatus* status);

class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs with one float input built from (shape, values) and returns the first output.
    Result<Tensor> run(const char* input_name, std::span<const int64_t> shape, std::span<const float> values);

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

private:
    friend Result<std::unique_ptr<Session>> build_session(const std::filesystem::path& model);
    struct Handles;
    explicit Session(std::unique_ptr<Handles> h);

    std::unique_ptr<Handles> h_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

// A ready session for one model file; failures to load carry the context "loading {path}".
Result<std::unique_ptr<Session>> build_session(const std::filesystem::path& model);

// How many times this process has created the inference environment (it should be once).
size_t ort_environment_creations();

}  // namespace tavelin
