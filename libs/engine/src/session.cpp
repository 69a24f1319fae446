#include "session.hpp"

#include <onnxruntime_c_api.h>

#include <mutex>
#include <system_error>

#include "tavelin/text.hpp"

namespace tavelin {

namespace {

const OrtApi* api() {
    static const OrtApi* const a = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return a;
}

Error ort_error(const std::string& message) { return Error("ort: " + message); }

void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

using EnvPtr = std::shared_ptr<OrtEnv>;

struct EnvSlot {
    std::mutex mutex;
    EnvPtr env;
    size_t creations = 0;
};

// Never destroyed: sessions held by static objects may outlive any ordering of static destructors.
EnvSlot& env_slot() {
    static EnvSlot* const slot = new EnvSlot;
    return *slot;
}

Result<EnvPtr> shared_env() {
    if (!api()) return ort_error("the ONNX Runtime library does not offer API version " +
                                 std::to_string(ORT_API_VERSION));
    EnvSlot& slot = env_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.env) {
        OrtEnv* raw = nullptr;
        TAVELIN_TRY(ort_result(
            api()->CreateEnvWithCustomLogger(discard_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "default", &raw)));
        slot.env = EnvPtr(raw, [](OrtEnv* e) { api()->ReleaseEnv(e); });
        ++slot.creations;
    }
    return slot.env;
}

struct OptionsDeleter {
    void operator()(OrtSessionOptions* o) const { api()->ReleaseSessionOptions(o); }
};
struct ValueDeleter {
    void operator()(OrtValue* v) const { api()->ReleaseValue(v); }
};
struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* i) const { api()->ReleaseTensorTypeAndShapeInfo(i); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Names of the inputs or outputs, copied out of allocator-owned strings.
Result<std::vector<std::string>> io_names(OrtSession* s, bool inputs) {
    OrtAllocator* alloc = nullptr;
    TAVELIN_TRY(ort_result(api()->GetAllocatorWithDefaultOptions(&alloc)));
    size_t n = 0;
    TAVELIN_TRY(ort_result(inputs ? api()->SessionGetInputCount(s, &n) : api()->SessionGetOutputCount(s, &n)));
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        TAVELIN_TRY(ort_result(inputs ? api()->SessionGetInputName(s, i, alloc, &name)
                                      : api()->SessionGetOutputName(s, i, alloc, &name)));
        names.emplace_back(name);
        if (OrtStatus* st = api()->AllocatorFree(alloc, name)) api()->ReleaseStatus(st);
    }
    return names;
}

}  // namespace

struct Session::Handles {
    EnvPtr env;
    OrtSession* session = nullptr;
    OrtMemoryInfo* cpu = nullptr;
    ~Handles() {
        if (cpu) api()->ReleaseMemoryInfo(cpu);
        if (session) api()->ReleaseSession(session);
    }
};

std::string shape_text(std::span<const int64_t> shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

Result<void> ort_result(OrtStatus* status) {
    if (!status) return ok();
    std::string message = api()->GetErrorMessage(status);
    api()->ReleaseStatus(status);
    return ort_error(message);
}

size_t ort_environment_creations() {
    EnvSlot& slot = env_slot();
    std::lock_guard lock(slot.mutex);
    return slot.creations;
}

Session::Session(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> build_session(const std::filesystem::path& model) {
    auto env = shared_env();
    if (!env) return std::move(env).error();

    OrtSessionOptions* raw_options = nullptr;
    TAVELIN_TRY(ort_result(api()->CreateSessionOptions(&raw_options)));
    std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
    // A runtime that cannot honour the policy still gives a working CPU session.
    if (OrtStatus* s = api()->SessionOptionsSetEpSelectionPolicy(options.get(),
                                                                  OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)) {
        api()->ReleaseStatus(s);
    }
    TAVELIN_TRY(ort_result(api()->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT)));

    const std::string context = "loading " + path_text(model);
    std::error_code ec;
    const auto st = std::filesystem::status(model, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
        return ort_error("File at `" + path_text(model) + "` does not exist").context(context);
    }

    auto h = std::make_unique<Session::Handles>();
    h->env = std::move(*env);
    if (auto r = ort_result(api()->CreateSession(h->env.get(), model.c_str(), options.get(), &h->session)); !r) {
        h->session = nullptr;
        return std::move(r).error().context(context);
    }
    auto inputs = io_names(h->session, true);
    if (!inputs) return std::move(inputs).error().context(context);
    auto outputs = io_names(h->session, false);
    if (!outputs) return std::move(outputs).error().context(context);
    if (auto r = ort_result(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &h->cpu)); !r) {
        h->cpu = nullptr;
        return std::move(r).error().context(context);
    }

    auto s = std::unique_ptr<Session>(new Session(std::move(h)));
    s->inputs_ = std::move(*inputs);
    s->outputs_ = std::move(*outputs);
    return s;
}

Result<Tensor> Session::run(const char* input_name, std::span<const int64_t> shape, std::span<const float> values) {
    size_t count = 1;
    for (int64_t d : shape) count *= d < 0 ? 0 : static_cast<size_t>(d);
    if (count != values.size()) {
        return ort_error("cannot build a tensor of shape " + shape_text(shape) + " from " +
                         std::to_string(values.size()) + " values");
    }
    OrtValue* raw_input = nullptr;
    // The input only borrows `values` for the duration of the run.
    TAVELIN_TRY(ort_result(api()->CreateTensorWithDataAsOrtValue(
        h_->cpu, const_cast<float*>(values.data()), values.size() * sizeof(float), shape.data(), shape.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input)));
    ValuePtr input(raw_input);
    if (outputs_.empty()) return ort_error("the model has no outputs");

    std::vector<const char*> out_names;
    for (const auto& n : outputs_) out_names.push_back(n.c_str());
    std::vector<OrtValue*> raw_outputs(outputs_.size(), nullptr);
    const OrtValue* in_values[] = {input.get()};
    const char* in_names[] = {input_name};
    OrtStatus* run_status =
        api()->Run(h_->session, nullptr, in_names, in_values, 1, out_names.data(), out_names.size(), raw_outputs.data());
    std::vector<ValuePtr> outputs;
    for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
    TAVELIN_TRY(ort_result(run_status));

    OrtValue* first = outputs[0].get();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TAVELIN_TRY(ort_result(api()->GetTensorTypeAndShape(first, &raw_info)));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info);
    ONNXTensorElementDataType type{};
    TAVELIN_TRY(ort_result(api()->GetTensorElementType(info.get(), &type)));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return ort_error("output tensor of element type " + std::to_string(static_cast<int>(type)) +
                         " cannot be read as 32-bit floats");
    }
    size_t dims = 0;
    TAVELIN_TRY(ort_result(api()->GetDimensionsCount(info.get(), &dims)));
    Tensor t;
    t.shape.resize(dims);
    TAVELIN_TRY(ort_result(api()->GetDimensions(info.get(), t.shape.data(), dims)));
    size_t n = 0;
    TAVELIN_TRY(ort_result(api()->GetTensorShapeElementCount(info.get(), &n)));
    void* data = nullptr;
    TAVELIN_TRY(ort_result(api()->GetTensorMutableData(first, &data)));
    const float* f = static_cast<const float*>(data);
    t.values.assign(f, f + n);
    return t;
}

}  // namespace tavelin
