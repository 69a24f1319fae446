#include "streaming/streaming_session.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace tavelin::streaming {

namespace {

std::atomic<int> g_threads{1};

void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// ONNX Runtime keeps one environment per process and hands it to every creator; whichever of the
// engine's stages creates it first, it is set up the same way: log id "default", log discarded
// (standard error may belong to a protocol host).
Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "default", discard_log, nullptr);
    return env;
}

size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(std::max<int64_t>(d, 0));
    return n;
}

}  // namespace

void set_intra_op_threads(int threads) { g_threads = std::max(0, threads); }
int intra_op_threads() { return g_threads; }

struct StreamingSession::Impl {
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory{nullptr};
    Ort::RunOptions run_options{nullptr};
    std::vector<std::string> input_names, output_names;
    std::vector<const char*> input_ptrs, output_ptrs;
    size_t user_inputs = 0, user_outputs = 0;
    std::vector<std::vector<float>> input_buf, output_buf;
    std::vector<std::vector<int64_t>> input_shape, output_shape, state_shape;
    std::vector<std::vector<float>> states[2];
    std::vector<Ort::Value> in_values[2], out_values[2];
    int phase = 0;

    Ort::Value view(std::vector<float>& buf, const std::vector<int64_t>& shape) {
        return Ort::Value::CreateTensor<float>(memory, buf.data(), buf.size(), shape.data(), shape.size());
    }
};

StreamingSession::StreamingSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingSession::~StreamingSession() = default;

Result<std::unique_ptr<StreamingSession>> StreamingSession::create(const StreamingModel& model) {
    auto im = std::make_unique<Impl>();
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(intra_op_threads());
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        im->session = Ort::Session(environment(), model.bytes.data(), model.bytes.size(), options);
        im->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        im->run_options = Ort::RunOptions();

        for (const auto& in : model.inputs) {
            im->input_names.push_back(in.name);
            std::vector<int64_t> shape = in.shape;
            for (auto& d : shape)
                if (d == kTimeDim) d = 1;
            im->input_shape.push_back(shape);
            im->input_buf.emplace_back(element_count(shape), 0.0f);
        }
        im->user_inputs = model.inputs.size();
        im->output_names = model.outputs;
        im->user_outputs = model.outputs.size();
        for (const auto& st : model.states) {
            im->input_names.push_back(st.input);
            im->output_names.push_back(st.output);
            im->state_shape.push_back(st.shape);
            for (auto& bank : im->states) bank.emplace_back(element_count(st.shape), 0.0f);
        }
        for (const auto& n : im->input_names) im->input_ptrs.push_back(n.c_str());
        for (const auto& n : im->output_names) im->output_ptrs.push_back(n.c_str());

        // Warm-up frame with outputs allocated by the runtime, to learn their shapes.
        std::vector<Ort::Value> warm_in;
        for (size_t i = 0; i < im->user_inputs; ++i) warm_in.push_back(im->view(im->input_buf[i], im->input_shape[i]));
        for (size_t s = 0; s < im->state_shape.size(); ++s) warm_in.push_back(im->view(im->states[0][s], im->state_shape[s]));
        auto warm_out = im->session.Run(im->run_options, im->input_ptrs.data(), warm_in.data(), warm_in.size(),
                                        im->output_ptrs.data(), im->output_ptrs.size());
        for (size_t o = 0; o < warm_out.size(); ++o) {
            auto info = warm_out[o].GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return Error("output " + im->output_names[o] + " is not a float tensor");
            if (o < im->user_outputs) {
                im->output_shape.push_back(info.GetShape());
                im->output_buf.emplace_back(element_count(im->output_shape.back()), 0.0f);
            } else if (info.GetShape() != im->state_shape[o - im->user_outputs]) {
                return Error("state " + im->output_names[o] + " changes its shape between frames");
            }
        }
        for (int p = 0; p < 2; ++p) {
            for (size_t i = 0; i < im->user_inputs; ++i) im->in_values[p].push_back(im->view(im->input_buf[i], im->input_shape[i]));
            for (size_t s = 0; s < im->state_shape.size(); ++s)
                im->in_values[p].push_back(im->view(im->states[p][s], im->state_shape[s]));
            for (size_t o = 0; o < im->user_outputs; ++o)
                im->out_values[p].push_back(im->view(im->output_buf[o], im->output_shape[o]));
            for (size_t s = 0; s < im->state_shape.size(); ++s)
                im->out_values[p].push_back(im->view(im->states[1 - p][s], im->state_shape[s]));
        }
    } catch (const Ort::Exception& e) {
        return Error(std::string("ort: ") + e.what());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    auto session = std::unique_ptr<StreamingSession>(new StreamingSession(std::move(im)));
    session->reset();
    return session;
}

size_t StreamingSession::input_count() const { return impl_->user_inputs; }
std::span<float> StreamingSession::input(size_t i) { return impl_->input_buf.at(i); }
std::span<const int64_t> StreamingSession::input_shape(size_t i) const { return impl_->input_shape.at(i); }
size_t StreamingSession::output_count() const { return impl_->user_outputs; }
std::span<const float> StreamingSession::output(size_t i) const { return impl_->output_buf.at(i); }
std::span<const int64_t> StreamingSession::output_shape(size_t i) const { return impl_->output_shape.at(i); }

Result<void> StreamingSession::run() {
    Impl& im = *impl_;
    try {
        im.session.Run(im.run_options, im.input_ptrs.data(), im.in_values[im.phase].data(), im.input_ptrs.size(),
                       im.output_ptrs.data(), im.out_values[im.phase].data(), im.output_ptrs.size());
    } catch (const Ort::Exception& e) {
        return Error(std::string("ort: ") + e.what());
    }
    // This call's next states become the next call's inputs.
    im.phase ^= 1;
    return ok();
}

void StreamingSession::reset() {
    for (auto& bank : impl_->states)
        for (auto& s : bank) std::fill(s.begin(), s.end(), 0.0f);
}

}  // namespace tavelin::streaming
