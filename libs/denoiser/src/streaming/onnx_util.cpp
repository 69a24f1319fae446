/*
 * Reads attributes from ONNX nodes, decodes small constant tensors into doubles, and builds int64
 * and float constant tensors. Attribute lookups go through find_attribute, which returns the first
 * attribute with the given name. tensor_numbers checks the element count, then reads either the
 * packed raw bytes through from_raw or the typed repeated field. It accepts the result only if its
 * length matches that count.
 */
#include "streaming/onnx_util.hpp"

#include <cstring>

namespace tavelin::streaming {

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// Reads the i field without checking the attribute's type; the fallback is used only when the name
// is absent.
int64_t attribute_int(const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
    const auto* a = find_attribute(node, name);
    return a ? a->i() : fallback;
}

std::optional<std::vector<int64_t>> attribute_ints(const onnx::NodeProto& node, const std::string& name) {
    const auto* a = find_attribute(node, name);
    if (!a) return std::nullopt;
    return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::string attribute_string(const onnx::NodeProto& node, const std::string& name, const std::string& fallback) {
    const auto* a = find_attribute(node, name);
    return a ? a->s() : fallback;
}

// BOOL counts as an integer type alongside the eight integer widths.
bool is_integer_type(int32_t t) {
    using T = onnx::TensorProto;
    return t == T::INT64 || t == T::INT32 || t == T::INT16 || t == T::INT8 || t == T::UINT8 || t == T::UINT16 ||
           t == T::UINT32 || t == T::UINT64 || t == T::BOOL;
}

namespace {

// Decodes n values of type T packed in raw, copying each through memcpy so unaligned bytes can be
// read in host byte order. A byte length other than n * sizeof(T) gives an empty vector, which the
// caller's count check then rejects.
template <class T>
std::vector<double> from_raw(const std::string& raw, size_t n) {
    std::vector<double> out;
    if (raw.size() != n * sizeof(T)) return out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
        out.push_back(static_cast<double>(v));
    }
    return out;
}

}  // namespace

std::optional<std::vector<double>> tensor_numbers(const onnx::TensorProto& t, size_t max_elements) {
    // Data stored outside the model is not read.
    if (t.data_location() == onnx::TensorProto::EXTERNAL) return std::nullopt;
    // No dims gives n = 1, a scalar; any negative dim is refused.
    size_t n = 1;
    for (auto d : t.dims()) {
        if (d < 0) return std::nullopt;
        n *= static_cast<size_t>(d);
    }
    if (n > max_elements) return std::nullopt;
    using T = onnx::TensorProto;
    std::vector<double> out;
    const bool raw = t.has_raw_data();
    switch (t.data_type()) {
        case T::FLOAT:
            if (raw)
                out = from_raw<float>(t.raw_data(), n);
            else
                out.assign(t.float_data().begin(), t.float_data().end());
            break;
        case T::DOUBLE:
            if (raw)
                out = from_raw<double>(t.raw_data(), n);
            else
                out.assign(t.double_data().begin(), t.double_data().end());
            break;
        case T::INT64:
            if (raw)
                out = from_raw<int64_t>(t.raw_data(), n);
            else
                out.assign(t.int64_data().begin(), t.int64_data().end());
            break;
        case T::INT32:
            if (raw)
                out = from_raw<int32_t>(t.raw_data(), n);
            else
                out.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        // Without raw bytes, ONNX stores UINT8 and BOOL values widened in int32_data.
        case T::UINT8:
            if (raw)
                out = from_raw<uint8_t>(t.raw_data(), n);
            else
                out.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        case T::BOOL:
            if (raw)
                out = from_raw<uint8_t>(t.raw_data(), n);
            else
                out.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        // Other element types, including the remaining integer widths, give nullopt.
        default: return std::nullopt;
    }
    // Catches typed fields whose length disagrees with the dims, e.g. two values for shape [3].
    if (out.size() != n) return std::nullopt;
    return out;
}

// Values go into the typed repeated field rather than raw_data, and dims are added in the given
// order.
onnx::TensorProto int64_tensor(const std::string& name, const std::vector<int64_t>& dims,
                               const std::vector<int64_t>& values) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    for (auto d : dims) t.add_dims(d);
    for (auto v : values) t.add_int64_data(v);
    return t;
}

onnx::TensorProto float_tensor(const std::string& name, const std::vector<int64_t>& dims,
                               const std::vector<float>& values) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t.add_dims(d);
    for (auto v : values) t.add_float_data(v);
    return t;
}

}  // namespace tavelin::streaming
