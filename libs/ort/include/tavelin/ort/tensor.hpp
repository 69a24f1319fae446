// Float tensors going into and coming out of ONNX Runtime sessions.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::ort {

struct ValueDeleter {
    void operator()(OrtValue* value) const;
};
// A tensor owned on our side; released with the library's allocator.
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// A float tensor copied out of a session: its shape and its values in row-major order.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// A float tensor read in place; the values stay valid while the tensor lives.
struct FloatView {
    std::vector<int64_t> shape;
    std::span<const float> values;
};

// Dimensions as "[1, 496, 960]".
std::string shape_text(std::span<const int64_t> shape);

// A tensor over floats the caller keeps alive and owns: nothing is copied. Fails ("ort: ...") when
// the count of values is not the product of the dimensions.
Result<Value> float_tensor(std::span<float> values, std::span<const int64_t> shape);

// The shape and values of a float tensor; a tensor of another element type fails ("ort: ...").
Result<FloatView> read_floats(const OrtValue* value);

}  // namespace tavelin::ort
