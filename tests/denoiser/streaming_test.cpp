// The streaming layer against the whole-sequence networks: the real DeepFilterNet3 encoder and
// decoders run frame by frame must give what ONNX Runtime gives on the original graph at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include "fixtures.hpp"
#include "streaming/streaming_model.hpp"
#include "streaming/streaming_session.hpp"

namespace tavelin::streaming {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// S marks the time axis in every NetworkSpec shape below: time_axis finds that axis by searching
// for this value, and random_inputs replaces it with the real frame count.
constexpr int64_t S = kTimeDim;

// Reads the file whole, byte for byte, through stream-buffer iterators, so no whitespace or
// newline handling applies.
std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The three networks, extracted once per test program.
class Bundle {
public:
    // The function-local static unpacks the archive on the first call only, and its directory
    // lives until the test program ends, so every test shares one extraction.
    static const Bundle& get() {
        static Bundle b;
        return b;
    }
    // Searches the unpacked tree recursively and returns the first file with that name; if none
    // matches, it records a non-fatal failure and returns empty bytes, so the caller goes on with
    // an empty model.
    std::vector<uint8_t> network(const std::string& name) const {
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            if (e.path().filename() == name) return read_bytes(e.path());
        ADD_FAILURE() << name << " not in the bundle";
        return {};
    }

private:
    // dir_ is a member, so it exists before this body runs; the system tar unpacks the shipped
    // archive into it.
    Bundle() {
        test::run_ok({"tar", "-xzf", (test::shipped_models_dir() / "DeepFilterNet3_onnx.tar.gz").string(), "-C",
                      dir_.path().string()});
    }
    // Holds the extracted networks for as long as the singleton lives.
    TempDir dir_;
};

// Encoder: two feature inputs with time on axis 2. The output names are requested from ONNX
// Runtime and compared in this order.
NetworkSpec enc_spec() {
    return {{{"feat_erb", {1, 1, S, 32}}, {"feat_spec", {1, 2, S, 96}}}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
}
// ch becomes the leading axis of every input and is passed with the reduction r to NetworkSpec;
// StreamingReduction uses ch = 2 with Mean and Max to get one mask from two channels.
NetworkSpec erb_dec_spec(int64_t ch = 1, Reduction r = Reduction::None) {
    return {{{"emb", {ch, S, 512}},
             {"e3", {ch, 64, S, 8}},
             {"e2", {ch, 64, S, 8}},
             {"e1", {ch, 64, S, 16}},
             {"e0", {ch, 64, S, 32}}},
            {"m"},
            r,
            ch};
}
// Only coefs is requested, which NamesStatesAndDropsTheUnusedOutput checks is all the streaming
// model keeps.
NetworkSpec df_dec_spec() { return {{{"emb", {1, S, 512}}, {"c0", {1, 64, S, 96}}}, {"coefs"}}; }

// Row-major float data with its shape; every helper here that builds one sizes data to the product
// of shape.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

// Index of the first axis whose size equals S, for example 2 for {1, 2, S, 96}; with no such axis
// it returns the shape's length.
int time_axis(const std::vector<int64_t>& spec_shape) {
    return static_cast<int>(std::find(spec_shape.begin(), spec_shape.end(), S) - spec_shape.begin());
}

// Frame t of a tensor along `axis`.
std::vector<float> frame_of(const Tensor& x, int axis, int64_t t) {
    // outer is the product of the axes before `axis` and inner the product of those after, so
    // element (o, t, i) sits at (o * len + t) * inner + i. For {1, 64, 40, 8}, axis 2 and t 3,
    // this copies 64 blocks of 8 values, block o starting at (o * 40 + 3) * 8.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= x.shape[i];
    for (size_t i = axis + 1; i < x.shape.size(); ++i) inner *= x.shape[i];
    const int64_t len = x.shape[axis];
    std::vector<float> out;
    // The result is laid out as the tensor with that axis cut to length 1, which is the layout of
    // a one-frame streaming input or output.
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) out.push_back(x.data[(o * len + t) * inner + i]);
    return out;
}

// Each input takes its spec shape with S replaced by frames and is filled with uniform values in
// [-1, 1) from a Mersenne twister seeded with seed, so one seed reproduces the same tensors.
std::vector<Tensor> random_inputs(const NetworkSpec& net_spec, int64_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<Tensor> out;
    for (const auto& in : net_spec.inputs) {
        Tensor t;
        t.shape = in.shape;
        // Every axis equal to S is replaced, not only the first.
        for (auto& d : t.shape)
            if (d == S) d = frames;
        int64_t n = 1;
        for (auto d : t.shape) n *= d;
        for (int64_t i = 0; i < n; ++i) t.data.push_back(dist(rng));
        out.push_back(std::move(t));
    }
    return out;
}

// ONNX Runtime on the original graph over the whole sequence.
std::vector<Tensor> run_whole(const std::vector<uint8_t>& bytes, const NetworkSpec& net_spec,
                              std::vector<Tensor> inputs) {
    // One static environment serves the whole program; each call builds a fresh session from the
    // bytes.
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "whole");
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    Ort::Session session(env, bytes.data(), bytes.size(), opts);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> in_names, out_names;
    // CreateTensor with a user buffer wraps inputs' storage, so `inputs`, taken by value here, has
    // to outlive session.Run. The i-th tensor is bound to the i-th spec name, so inputs must come
    // in spec order.
    for (size_t i = 0; i < inputs.size(); ++i) {
        values.push_back(Ort::Value::CreateTensor<float>(mem, inputs[i].data.data(), inputs[i].data.size(),
                                                         inputs[i].shape.data(), inputs[i].shape.size()));
        in_names.push_back(net_spec.inputs[i].name.c_str());
    }
    // Outputs are requested by name in spec order, so result[o] belongs to net_spec.outputs[o].
    for (const auto& o : net_spec.outputs) out_names.push_back(o.c_str());
    auto outs = session.Run(Ort::RunOptions{}, in_names.data(), values.data(), values.size(), out_names.data(),
                            out_names.size());
    std::vector<Tensor> result;
    // Shape and data are copied out of the runtime-owned values before outs is destroyed.
    for (auto& v : outs) {
        Tensor t;
        t.shape = v.GetTensorTypeAndShapeInfo().GetShape();
        const float* p = v.GetTensorData<float>();
        t.data.assign(p, p + v.GetTensorTypeAndShapeInfo().GetElementCount());
        result.push_back(std::move(t));
    }
    return result;
}

// Largest absolute difference per output between frame-by-frame streaming and the whole run.
std::vector<double> stream_difference(const std::vector<uint8_t>& bytes, const NetworkSpec& net_spec,
                                      const std::vector<Tensor>& inputs, const std::vector<Tensor>& whole,
                                      bool carry_states) {
    // Converts the graph to its streaming form and opens a session. A failure is recorded as a
    // non-fatal expectation and returns an empty vector, which callers catch with their size
    // checks.
    auto model = make_streaming(bytes, net_spec);
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error().to_string());
    if (!model.ok()) return {};
    auto session = StreamingSession::create(*model);
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().to_string());
    if (!session.ok()) return {};
    auto& s = **session;
    // The frame count comes from the first input's time axis, and the loop steps every input that
    // many times.
    const int64_t frames = inputs[0].shape[time_axis(net_spec.inputs[0].shape)];
    std::vector<double> diff(whole.size(), 0.0);
    // For each frame t: copy frame t of every input into the session's buffers, run one step, then
    // compare every output with frame t of the whole-sequence result.
    for (int64_t t = 0; t < frames; ++t) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            auto f = frame_of(inputs[i], time_axis(net_spec.inputs[i].shape), t);
            // The one-frame slice must have exactly the size of the session's input buffer.
            EXPECT_EQ(f.size(), s.input(i).size());
            std::copy(f.begin(), f.end(), s.input(i).begin());
        }
        // Without carry_states the session is reset before each step, so every frame runs as if it
        // were the first; the negative control depends on this.
        if (!carry_states) s.reset();
        auto r = s.run();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        if (!r.ok()) return {};
        for (size_t o = 0; o < whole.size(); ++o) {
            // The output's time axis is the last axis that is 1 in the streaming shape and equals
            // frames in the whole result. For example, streaming {1, 64, 1, 96} against whole {1,
            // 64, 40, 96} gives axis 2.
            const auto shape = s.output_shape(o);
            int axis = -1;
            for (size_t k = 0; k < shape.size(); ++k)
                if (shape[k] == 1 && whole[o].shape[k] == frames) axis = static_cast<int>(k);
            // An output with no such axis fails the expectation, and the empty return ends the
            // comparison.
            EXPECT_GE(axis, 0) << "output " << o << " has no time axis";
            if (axis < 0) return {};
            auto expect = frame_of(whole[o], axis, t);
            auto got = s.output(o);
            EXPECT_EQ(expect.size(), got.size());
            // Only the common length is compared, since a size mismatch is already reported above.
            // diff[o] keeps the running maximum in double over all frames.
            for (size_t k = 0; k < std::min(expect.size(), got.size()); ++k)
                diff[o] = std::max(diff[o], std::abs(double(expect[k]) - double(got[k])));
        }
    }
    return diff;
}

// A network's file name in the bundle, paired with its spec.
struct Case {
    const char* file;
    NetworkSpec net_spec;
};

class RealNetworks : public ::testing::TestWithParam<int> {
protected:
    // Maps the test parameter to a network: 0 is the encoder, 1 the ERB decoder, and any other
    // value the DF decoder.
    static Case which(int i) {
        if (i == 0) return {"enc.onnx", enc_spec()};
        if (i == 1) return {"erb_dec.onnx", erb_dec_spec()};
        return {"df_dec.onnx", df_dec_spec()};
    }
};

// Forty frames of seeded input are run whole by ONNX Runtime and frame by frame with carried
// states. Each output's largest difference must stay within 1e-4 and is recorded in the report as
// a property named file:output.
TEST_P(RealNetworks, FrameByFrameMatchesWholeSequence) {
    const Case c = which(GetParam());
    const auto bytes = Bundle::get().network(c.file);
    const int64_t frames = 40;
    auto inputs = random_inputs(c.net_spec, frames, 7 + GetParam());
    auto whole = run_whole(bytes, c.net_spec, inputs);
    auto diff = stream_difference(bytes, c.net_spec, inputs, whole, true);
    // Catches an empty diff from a failed step, because its size then differs from the output
    // count.
    ASSERT_EQ(diff.size(), c.net_spec.outputs.size());
    for (size_t o = 0; o < diff.size(); ++o) {
        EXPECT_LE(diff[o], 1e-4) << c.file << " output " << c.net_spec.outputs[o];
        RecordProperty(std::string(c.file) + ":" + c.net_spec.outputs[o], std::to_string(diff[o]));
    }
}

// Negative control: with the states dropped between frames the same comparison fails clearly,
// so the test above does depend on the carried memory.
TEST_P(RealNetworks, DroppingStatesBetweenFramesBreaksEquivalence) {
    const Case c = which(GetParam());
    const auto bytes = Bundle::get().network(c.file);
    // Uses a different seed and 20 frames, with states reset before every step.
    auto inputs = random_inputs(c.net_spec, 20, 11 + GetParam());
    auto whole = run_whole(bytes, c.net_spec, inputs);
    auto diff = stream_difference(bytes, c.net_spec, inputs, whole, false);
    ASSERT_FALSE(diff.empty());
    // Only the largest difference over all outputs must exceed 1e-2, so one output that needs
    // memory is enough.
    EXPECT_GT(*std::max_element(diff.begin(), diff.end()), 1e-2) << c.file;
}

// Parameters 0, 1 and 2 become the three cases, and the lambda gives each instance its name in the
// test listing.
INSTANTIATE_TEST_SUITE_P(DeepFilterNet3, RealNetworks, ::testing::Values(0, 1, 2), [](const auto& info) {
    return std::string(info.param == 0 ? "Encoder" : info.param == 1 ? "ErbDecoder" : "DfDecoder");
});

// The reference runs the one-channel ERB decoder once per channel and combines the two masks by
// mean and by max; streaming the two-channel spec with each reduction must match within 1e-4.
TEST(StreamingReduction, MeanAndMaxOverChannelsOfTheErbDecoder) {
    const auto bytes = Bundle::get().network("erb_dec.onnx");
    const int64_t ch = 2, frames = 12;
    auto inputs = random_inputs(erb_dec_spec(ch), frames, 3);
    // The original graph takes one channel: run it once per channel (channel = batch row).
    std::vector<Tensor> masks;
    // Axis 0 is outermost in row-major order, so channel c is the c-th of ch equal contiguous
    // blocks. For example, emb {2, 12, 512} holds 12288 values, and channel 1 is values 6144 to
    // 12287.
    for (int64_t c = 0; c < ch; ++c) {
        std::vector<Tensor> one;
        for (const auto& in : inputs) {
            Tensor t{in.shape, {}};
            t.shape[0] = 1;
            const size_t n = in.data.size() / ch;
            t.data.assign(in.data.begin() + c * n, in.data.begin() + (c + 1) * n);
            one.push_back(std::move(t));
        }
        // [0] is the mask m, the spec's only output.
        masks.push_back(run_whole(bytes, erb_dec_spec(1), one)[0]);  // [1, 1, S, 32]
    }
    // The mean and max are taken element by element over masks[0] and masks[1], so the combination
    // is written for exactly two channels, matching ch = 2.
    const size_t per_ch = masks[0].data.size();
    Tensor mean{masks[0].shape, std::vector<float>(per_ch)}, max{masks[0].shape, std::vector<float>(per_ch)};
    for (size_t k = 0; k < per_ch; ++k) {
        mean.data[k] = (masks[0].data[k] + masks[1].data[k]) / 2;
        max.data[k] = std::max(masks[0].data[k], masks[1].data[k]);
    }
    EXPECT_GT(
        *std::max_element(mean.data.begin(), mean.data.end()) - *std::min_element(max.data.begin(), max.data.end()),
        0.0f);
    // Each reduction is streamed with its own spec. Passing its single reference as `whole` limits
    // the comparison to output 0.
    for (auto [r, expect] : {std::pair{Reduction::Mean, &mean}, std::pair{Reduction::Max, &max}}) {
        auto diff = stream_difference(bytes, erb_dec_spec(ch, r), inputs, {*expect}, true);
        ASSERT_EQ(diff.size(), 1u);
        EXPECT_LE(diff[0], 1e-4);
    }
}

// Checks the streaming DF decoder's outputs, its state shapes and the nodes left in its rewritten
// graph.
TEST(StreamingModel, NamesStatesAndDropsTheUnusedOutput) {
    auto model = make_streaming(Bundle::get().network("df_dec.onnx"), df_dec_spec());
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // The output list is exactly the requested coefs.
    EXPECT_EQ(model->outputs, std::vector<std::string>{"coefs"});
    // Two recurrent layers and one history of 4 frames in front of the pathway convolution.
    ASSERT_EQ(model->states.size(), 3u);
    // Exactly one state may have the history shape {1, 64, 4, 96}.
    int histories = 0;
    for (const auto& st : model->states)
        if (st.shape == std::vector<int64_t>{1, 64, 4, 96}) ++histories;
    EXPECT_EQ(histories, 1);
    // The rewritten graph must parse, and none of its nodes may be a Pad or a ConstantOfShape.
    onnx::ModelProto m;
    ASSERT_TRUE(m.ParseFromString(model->bytes));
    for (const auto& n : m.graph().node()) {
        EXPECT_NE(n.op_type(), "Pad");
        EXPECT_NE(n.op_type(), "ConstantOfShape") << "dead constant chain left in " << n.name();
    }
}

// Bytes that are not a model make session creation fail with a single-entry error chain.
TEST(StreamingSession, ALibraryFailureIsAnOrtErrorOfOneMessage) {
    StreamingModel model;
    model.bytes = "these are not the weights you are looking for";
    auto s = StreamingSession::create(model);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain().size(), 1u) << s.error().to_string();
    // rfind starting at position 0 only matches at the start, so this tests for the "ort: "
    // prefix; the size check below requires library text after it.
    EXPECT_EQ(s.error().outermost().rfind("ort: ", 0), 0u) << s.error().outermost();
    EXPECT_GT(s.error().outermost().size(), 10u);
}

// Small hand-made graphs with temporal constructs the layer must refuse rather than run wrongly.
onnx::ModelProto tiny_model(const std::function<void(onnx::GraphProto&)>& body) {
    // Builds a model with float input x and output y around whatever nodes and initializers body
    // adds; the input and output carry an element type but no shape.
    onnx::ModelProto m;
    m.set_ir_version(7);
    m.add_opset_import()->set_version(12);
    auto& g = *m.mutable_graph();
    auto* in = g.add_input();
    in->set_name("x");
    in->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    body(g);
    auto* out = g.add_output();
    out->set_name("y");
    out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    return m;
}

// One-dimensional INT64 initializer holding v, used for pads, slice bounds and reshape targets.
onnx::TensorProto ints(const std::string& name, std::vector<int64_t> v) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<int64_t>(v.size()));
    for (auto x : v) t.add_int64_data(x);
    return t;
}

// Float initializer of shape dims holding the product of dims elements, each set to 0.1f.
onnx::TensorProto zeros(const std::string& name, std::vector<int64_t> dims) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    int64_t n = 1;
    for (auto d : dims) {
        t.add_dims(d);
        n *= d;
    }
    for (int64_t i = 0; i < n; ++i) t.add_float_data(0.1f);
    return t;
}

// Appends a node with the given op, inputs and single output, and returns it so callers can add
// attributes.
onnx::NodeProto* node(onnx::GraphProto& g, const std::string& op, std::vector<std::string> in, std::string out) {
    auto* n = g.add_node();
    n->set_op_type(op);
    for (auto& i : in) n->add_input(i);
    n->add_output(out);
    return n;
}

// kernel_shape becomes {kt, 1}: kt along the first spatial axis, which is time for inputs shaped
// {1, 1, S, 4}, and 1 along the last.
void conv_kernel(onnx::NodeProto* n, int64_t kt) {
    auto* a = n->add_attribute();
    a->set_name("kernel_shape");
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(kt);
    a->add_ints(1);
}

// A graph body to be refused and a fragment its error text must contain.
struct Refusal {
    const char* name;
    std::function<void(onnx::GraphProto&)> body;
    const char* message;
};

// Each hand-made graph takes x shaped {1, 1, S, 4} and must be refused by make_streaming with an
// error containing the case's message.
TEST(StreamingModel, RefusesTemporalConstructsItCannotConvert) {
    const std::vector<Refusal> cases = {
        {"padding after the present",
         [](onnx::GraphProto& g) {
             *g.add_initializer() = ints("pads", {0, 0, 1, 0, 0, 0, 1, 0});
             *g.add_initializer() = zeros("w", {1, 1, 3, 1});
             // ONNX Pad lists all begin amounts and then all end amounts, so this adds one frame
             // before and one after on axis 2; the frame after is what must be refused.
             node(g, "Pad", {"x", "pads"}, "p");
             conv_kernel(node(g, "Conv", {"p", "w"}, "y"), 3);
         },
         "after the present"},
        {"convolution over time without history",
         [](onnx::GraphProto& g) {
             *g.add_initializer() = zeros("w", {1, 1, 3, 1});
             // A time kernel of 3 with no Pad in front of it has no past frames to read.
             conv_kernel(node(g, "Conv", {"x", "w"}, "y"), 3);
         },
         "no history"},
        {"history that no convolution consumes",
         [](onnx::GraphProto& g) {
             *g.add_initializer() = ints("pads", {0, 0, 2, 0, 0, 0, 0, 0});
             // Two past frames are padded on time, but the padded tensor feeds Relu rather than a
             // convolution.
             node(g, "Pad", {"x", "pads"}, "p");
             node(g, "Relu", {"p"}, "y");
         },
         "not consumed by a convolution"},
        {"slice along time",
         [](onnx::GraphProto& g) {
             *g.add_initializer() = ints("st", {1});
             *g.add_initializer() = ints("en", {1000});
             *g.add_initializer() = ints("ax", {2});
             // Slices axis 2, the time axis, from index 1 to 1000.
             node(g, "Slice", {"x", "st", "en", "ax"}, "y");
         },
         "slices the time axis"},
        {"recurrence running backwards",
         [](onnx::GraphProto& g) {
             *g.add_initializer() = ints("shape", {-1, 1, 4});
             *g.add_initializer() = zeros("W", {1, 6, 4});
             *g.add_initializer() = zeros("R", {1, 6, 2});
             // Reshape to {-1, 1, 4} and the identity perm {0, 1, 2} build the GRU's input
             // sequence; the direction "reverse" set below is what must be refused.
             node(g, "Reshape", {"x", "shape"}, "seq");
             auto* n = node(g, "Transpose", {"seq"}, "tseq");
             auto* p = n->add_attribute();
             p->set_name("perm");
             p->set_type(onnx::AttributeProto::INTS);
             for (int k : {0, 1, 2}) p->add_ints(k);
             // The W {1, 6, 4} and R {1, 6, 2} shapes fit hidden_size 2 with input size 4: three
             // gates of 2 make the 6 rows.
             auto* gru = node(g, "GRU", {"tseq", "W", "R"}, "y");
             auto* h = gru->add_attribute();
             h->set_name("hidden_size");
             h->set_type(onnx::AttributeProto::INT);
             h->set_i(2);
             auto* d = gru->add_attribute();
             d->set_name("direction");
             d->set_type(onnx::AttributeProto::STRING);
             d->set_s("reverse");
         },
         "backwards"},
        {"unknown operator on time",
         [](onnx::GraphProto& g) {
             // CumSum reaches the time axis and must be reported as not supported.
             node(g, "CumSum", {"x", "x"}, "y");
         },
         "not supported"},
    };
    // Each case is serialized and given to make_streaming; the ASSERT stops the test at the first
    // case that is accepted.
    for (const auto& c : cases) {
        auto m = tiny_model(c.body);
        std::string bytes;
        ASSERT_TRUE(m.SerializeToString(&bytes));
        NetworkSpec net_spec{{{"x", {1, 1, S, 4}}}, {"y"}};
        auto r = make_streaming({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, net_spec);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.name << ": " << r.error().to_string();
    }
}

// A pad on the time axis that also pads another axis: the other axis is still padded frame by
// frame, and the history holds padded frames.
TEST(StreamingModel, TimePadThatAlsoPadsAnotherAxis) {
    // pads {0, 0, 2, 1, 0, 0, 0, 1} add two past frames on time and one column at each end of axis
    // 3, so x {1, 1, S, 4} becomes {1, 1, S + 2, 6}. Weight {2, 1, 3, 3} gives two output channels
    // with a 3 by 3 kernel.
    auto m = tiny_model([](onnx::GraphProto& g) {
        *g.add_initializer() = ints("pads", {0, 0, 2, 1, 0, 0, 0, 1});
        onnx::TensorProto w;
        w.set_name("w");
        w.set_data_type(onnx::TensorProto::FLOAT);
        for (int64_t d : {2, 1, 3, 3}) w.add_dims(d);
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-1, 1);
        // 18 = 2 * 1 * 3 * 3 seeded weights, one per element of w.
        for (int i = 0; i < 18; ++i) w.add_float_data(u(rng));
        *g.add_initializer() = w;
        node(g, "Pad", {"x", "pads"}, "p");
        conv_kernel(node(g, "Conv", {"p", "w"}, "y"), 3);
        // Node 1 is the Conv, since the Pad was added first; its second kernel_shape entry becomes
        // 3, so the kernel spans padded columns too.
        g.mutable_node(1)->mutable_attribute(0)->set_ints(1, 3);
    });
    std::string text;
    ASSERT_TRUE(m.SerializeToString(&text));
    // The same bytes feed make_streaming and run_whole.
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    NetworkSpec net_spec{{{"x", {1, 1, S, 4}}}, {"y"}};
    auto model = make_streaming(bytes, net_spec);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    ASSERT_EQ(model->states.size(), 1u);
    // The single history holds two past frames at the padded width: 6 = 4 + 1 + 1.
    EXPECT_EQ(model->states[0].shape, (std::vector<int64_t>{1, 1, 2, 6}));
    // Nine frames with seed 5, checked against a tighter tolerance of 1e-5.
    auto inputs = random_inputs(net_spec, 9, 5);
    auto whole = run_whole(bytes, net_spec, inputs);
    auto diff = stream_difference(bytes, net_spec, inputs, whole, true);
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_LE(diff[0], 1e-5);
}

// Five arbitrary bytes and an empty buffer must both be refused.
TEST(StreamingModel, RejectsBytesThatAreNotAModel) {
    std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    EXPECT_FALSE(make_streaming(junk, enc_spec()).ok());
    EXPECT_FALSE(make_streaming({}, enc_spec()).ok());
}

}  // namespace
}  // namespace tavelin::streaming
