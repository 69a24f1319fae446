// Small helpers over the ONNX protobuf types: attributes and constant tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace tavelin::streaming {

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name);
int64_t attribute_int(const onnx::NodeProto& node, const std::string& name, int64_t fallback);
std::optional<std::vector<int64_t>> attribute_ints(const onnx::NodeProto& node, const std::string& name);
std::string attribute_string(const onnx::NodeProto& node, const std::string& name, const std::string& fallback);

// The elements of a small tensor as numbers; nullopt for element types other than
// float, double and the integer types, or for more than `max_elements` elements.
std::optional<std::vector<double>> tensor_numbers(const onnx::TensorProto& t, size_t max_elements = 4096);
bool is_integer_type(int32_t data_type);

onnx::TensorProto int64_tensor(const std::string& name, const std::vector<int64_t>& dims,
                               const std::vector<int64_t>& values);
onnx::TensorProto float_tensor(const std::string& name, const std::vector<int64_t>& dims,
                               const std::vector<float>& values);

}  // namespace tavelin::streaming
