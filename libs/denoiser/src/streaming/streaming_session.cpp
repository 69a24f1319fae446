/*
 * Wraps an ONNX Runtime session for a streaming model so that each run() processes one frame with
 * buffers made once. create() sizes the input buffers from the specs with the time axis set to 1,
 * makes two banks of zeroed state buffers, and builds two argument sets: set p reads states[p] and
 * writes states[1 - p]. A warm-up run with runtime-allocated outputs learns the output shapes
 * before fixed output views are made. run() alternates the sets by flipping phase, so the states
 * written by one call are read by the next without copying.
 */
#include "streaming/streaming_session.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "tavelin/ort/session.hpp"

namespace tavelin::streaming {

namespace {

// Read only in streaming_options(), that is when create() builds a session, so a later change
// leaves existing sessions as they are.
std::atomic<int> g_threads{1};

// Product of the sizes, with negative sizes counted as 0; an empty shape (a scalar) gives 1. For
// [1, 32, 1] it gives 32.
size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(std::max<int64_t>(d, 0));
    return n;
}

// Small per-frame networks: all graph optimisations, and a pool of intra_op_threads().
ort::SessionOptions streaming_options() {
    ort::SessionOptions options;
    options.optimization = ORT_ENABLE_ALL;
    options.max_efficiency_policy = false;
    options.intra_op_threads = intra_op_threads();
    return options;
}

}  // namespace

// Negative counts are stored as 0.
void set_intra_op_threads(int threads) { g_threads = std::max(0, threads); }
int intra_op_threads() { return g_threads; }

// The name and pointer lists hold the user entries first, then one entry per state, in the same
// order as the tensors in in_values and out_values.
struct StreamingSession::Impl {
    std::unique_ptr<ort::Session> session;
    std::vector<std::string> input_names, output_names;
    std::vector<const char*> input_ptrs, output_ptrs;
    size_t user_inputs = 0, user_outputs = 0;
    std::vector<std::vector<float>> input_buf, output_buf;
    std::vector<std::vector<int64_t>> input_shape, output_shape, state_shape;
    // Two banks with one buffer per StateSpec each; in each call, one bank is read and the other
    // is written.
    std::vector<std::vector<float>> states[2];
    std::vector<ort::Value> views;  // owns every tensor below
    // in_values[p] and out_values[p] are the argument lists for phase p. Their pointers refer to
    // tensors in views built over the buffers above, so those buffers must keep their size and
    // place after create().
    std::vector<const OrtValue*> in_values[2];
    std::vector<OrtValue*> out_values[2];
    // Selects the argument set for the next run(); it flips only after a successful run.
    int phase = 0;

    // Wraps buf as a float tensor of the given shape, keeps its owner in views and returns the raw
    // pointer for the argument lists.
    Result<OrtValue*> view(std::vector<float>& buf, const std::vector<int64_t>& shape) {
        auto v = ort::float_tensor(buf, shape);
        if (!v) return std::move(v).error();
        views.push_back(std::move(*v));
        return views.back().get();
    }
};

StreamingSession::StreamingSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingSession::~StreamingSession() = default;

Result<std::unique_ptr<StreamingSession>> StreamingSession::create(const StreamingModel& model) {
    auto im = std::make_unique<Impl>();
    // The runtime reads the serialised model straight from the string's bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(model.bytes.data());
    auto session = ort::Session::from_bytes({bytes, model.bytes.size()}, streaming_options());
    if (!session) return std::move(session).error();
    im->session = std::move(*session);

    // User inputs take one frame, so each time-axis entry becomes 1; the buffers start at zero.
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
    // States follow the user entries in both name lists, in model.states order, which is the order
    // of the graph's extra inputs and outputs.
    for (const auto& st : model.states) {
        im->input_names.push_back(st.input);
        im->output_names.push_back(st.output);
        im->state_shape.push_back(st.shape);
        for (auto& bank : im->states) bank.emplace_back(element_count(st.shape), 0.0f);
    }
    // The c_str() pointers stay valid because the name vectors are not changed after this point.
    for (const auto& n : im->input_names) im->input_ptrs.push_back(n.c_str());
    for (const auto& n : im->output_names) im->output_ptrs.push_back(n.c_str());

    // The inputs of bank p read states[p]; its outputs write the next states into states[1 - p].
    for (int p = 0; p < 2; ++p) {
        for (size_t i = 0; i < im->user_inputs; ++i) {
            auto v = im->view(im->input_buf[i], im->input_shape[i]);
            if (!v) return std::move(v).error();
            im->in_values[p].push_back(*v);
        }
        for (size_t s = 0; s < im->state_shape.size(); ++s) {
            auto v = im->view(im->states[p][s], im->state_shape[s]);
            if (!v) return std::move(v).error();
            im->in_values[p].push_back(*v);
        }
    }

    // Warm-up frame with outputs allocated by the runtime, to learn their shapes.
    std::vector<OrtValue*> warm(im->output_ptrs.size(), nullptr);
    // Reads bank 0 and the inputs, all still zero; the runtime allocates every output in warm.
    TAVELIN_TRY(im->session->run(im->input_ptrs, im->in_values[0], im->output_ptrs, warm));
    std::vector<ort::Value> warm_out(warm.begin(), warm.end());
    for (size_t o = 0; o < warm_out.size(); ++o) {
        auto out = ort::read_floats(warm_out[o].get());
        if (!out) return std::move(out).error();
        // User outputs get fixed buffers of the shape seen here. Each state output must match its
        // declared shape, because later runs write it straight into the other bank's buffers.
        if (o < im->user_outputs) {
            im->output_shape.push_back(out->shape);
            im->output_buf.emplace_back(element_count(out->shape), 0.0f);
        } else if (out->shape != im->state_shape[o - im->user_outputs]) {
            return Error("state " + im->output_names[o] + " changes its shape between frames");
        }
    }
    for (int p = 0; p < 2; ++p) {
        for (size_t o = 0; o < im->user_outputs; ++o) {
            auto v = im->view(im->output_buf[o], im->output_shape[o]);
            if (!v) return std::move(v).error();
            im->out_values[p].push_back(*v);
        }
        for (size_t s = 0; s < im->state_shape.size(); ++s) {
            // Phase p writes into the bank that phase 1 - p reads, so the two sets of views over
            // states[0] and states[1] cross.
            auto v = im->view(im->states[1 - p][s], im->state_shape[s]);
            if (!v) return std::move(v).error();
            im->out_values[p].push_back(*v);
        }
    }
    auto created = std::unique_ptr<StreamingSession>(new StreamingSession(std::move(im)));
    // Leaves both banks zero, so the first run() starts a fresh stream.
    created->reset();
    return created;
}

size_t StreamingSession::input_count() const { return impl_->user_inputs; }
std::span<float> StreamingSession::input(size_t i) { return impl_->input_buf.at(i); }
std::span<const int64_t> StreamingSession::input_shape(size_t i) const { return impl_->input_shape.at(i); }
size_t StreamingSession::output_count() const { return impl_->user_outputs; }
std::span<const float> StreamingSession::output(size_t i) const { return impl_->output_buf.at(i); }
std::span<const int64_t> StreamingSession::output_shape(size_t i) const { return impl_->output_shape.at(i); }

Result<void> StreamingSession::run() {
    Impl& im = *impl_;
    TAVELIN_TRY(im.session->run(im.input_ptrs, im.in_values[im.phase], im.output_ptrs, im.out_values[im.phase]));
    // This call's next states become the next call's inputs.
    im.phase ^= 1;
    return ok();
}

// Zeroes both banks and leaves phase as it is; whichever bank the next run() reads is then zero.
void StreamingSession::reset() {
    for (auto& bank : impl_->states)
        for (auto& s : bank) std::fill(s.begin(), s.end(), 0.0f);
}

}  // namespace tavelin::streaming
