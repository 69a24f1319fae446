/*
 * Builds float input tensors over caller memory and reads float output tensors in place. Both rely
 * on a process-wide CPU memory description made on first use. Every library status goes through
 * check, and shape-info and value handles are released by their deleters.
 */
#include "tavelin/ort/tensor.hpp"

#include "status.hpp"

namespace tavelin::ort {

namespace {

struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* i) const { api()->ReleaseTensorTypeAndShapeInfo(i); }
};

// Describes plain CPU memory; made once and kept for the process, like the environment.
Result<const OrtMemoryInfo*> cpu_memory() {
    // The lambda runs once, at first use, even under concurrent calls. A failure is remembered as
    // null, so every later call fails too, without trying again.
    static OrtMemoryInfo* const info = [] {
        OrtMemoryInfo* raw = nullptr;
        if (OrtStatus* s = api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw)) {
            api()->ReleaseStatus(s);
            return static_cast<OrtMemoryInfo*>(nullptr);
        }
        return raw;
    }();
    if (!info) return error("cannot describe CPU memory");
    return static_cast<const OrtMemoryInfo*>(info);
}

}  // namespace

void ValueDeleter::operator()(OrtValue* value) const { api()->ReleaseValue(value); }

std::string shape_text(std::span<const int64_t> shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

Result<Value> float_tensor(std::span<float> values, std::span<const int64_t> shape) {
    size_t count = 1;
    // A negative dimension counts as zero, so such a shape matches only an empty span. Example:
    // {1, 496, 960} needs 476160 values, {2, -1} needs 0, and an empty shape needs 1.
    for (int64_t d : shape) count *= d < 0 ? 0 : static_cast<size_t>(d);
    if (count != values.size()) {
        return error("cannot build a tensor of shape " + shape_text(shape) + " from " + std::to_string(values.size()) +
                     " values");
    }
    auto memory = cpu_memory();
    if (!memory) return std::move(memory).error();
    OrtValue* raw = nullptr;
    // The tensor wraps values.data() without copying, so the span must outlive the returned Value;
    // the byte length is the count times sizeof(float).
    TAVELIN_TRY(
        check(api()->CreateTensorWithDataAsOrtValue(*memory, values.data(), values.size() * sizeof(float), shape.data(),
                                                    shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw)));
    return Value(raw);
}

Result<FloatView> read_floats(const OrtValue* value) {
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TAVELIN_TRY(check(api()->GetTensorTypeAndShape(value, &raw_info)));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info);
    ONNXTensorElementDataType type{};
    TAVELIN_TRY(check(api()->GetTensorElementType(info.get(), &type)));
    // The type is checked before the data is reinterpreted as floats.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return error("output tensor of element type " + std::to_string(static_cast<int>(type)) +
                     " cannot be read as 32-bit floats");
    }
    size_t dims = 0;
    TAVELIN_TRY(check(api()->GetDimensionsCount(info.get(), &dims)));
    FloatView view;
    // The shape is sized first so that GetDimensions can write dims entries into it.
    view.shape.resize(dims);
    TAVELIN_TRY(check(api()->GetDimensions(info.get(), view.shape.data(), dims)));
    size_t n = 0;
    TAVELIN_TRY(check(api()->GetTensorShapeElementCount(info.get(), &n)));
    // The library's accessor is not const, but reading through it changes nothing.
    void* data = nullptr;
    TAVELIN_TRY(check(api()->GetTensorMutableData(const_cast<OrtValue*>(value), &data)));
    // n comes from the shape info, so the span covers exactly the tensor's elements; it stays
    // valid only while value lives.
    view.values = std::span<const float>(static_cast<const float*>(data), n);
    return view;
}

}  // namespace tavelin::ort
