/*
 * Rewrites an ONNX network that runs over a whole time axis into one that takes one frame per call
 * and passes its time context as explicit state tensors. make_streaming parses the model, renames
 * the real inputs and outputs to those in NetworkSpec, and runs analyse_time on the cleaned graph.
 * Each time padding found becomes a Concat of a history state with the frame plus a Slice that
 * yields the next history, and each recurrence gets state wired to input 5 and output 1. An
 * optional reduction is then appended, the states become graph inputs and outputs, unused nodes
 * are pruned and the model is serialised.
 */
#include "streaming/streaming_model.hpp"

#include <limits>
#include <map>
#include <set>

#include <onnx/onnx_pb.h>

#include "streaming/onnx_util.hpp"
#include "streaming/time_analysis.hpp"

namespace tavelin::streaming {

namespace {

// Renames in node inputs and outputs and in graph inputs and outputs; initializer names and
// value_info are left as they are.
void rename_tensor(onnx::GraphProto& g, const std::string& from, const std::string& to) {
    if (from == to) return;
    for (auto& node : *g.mutable_node()) {
        for (auto& in : *node.mutable_input())
            if (in == from) in = to;
        for (auto& out : *node.mutable_output())
            if (out == from) out = to;
    }
    for (auto& in : *g.mutable_input())
        if (in.name() == from) in.set_name(to);
    for (auto& out : *g.mutable_output())
        if (out.name() == from) out.set_name(to);
}

// A name counts as taken if a node produces it or if it is a graph input or an initializer.
bool tensor_exists(const onnx::GraphProto& g, const std::string& name) {
    for (const auto& node : g.node())
        for (const auto& o : node.output())
            if (o == name) return true;
    for (const auto& in : g.input())
        if (in.name() == name) return true;
    for (const auto& t : g.initializer())
        if (t.name() == name) return true;
    return false;
}

// Clears any previous type and shape. kTimeDim entries become the symbolic dim "S", and a null
// shape leaves the rank unspecified.
void set_float_value_info(onnx::ValueInfoProto& v, const std::string& name, const std::vector<int64_t>* shape) {
    v.Clear();
    v.set_name(name);
    auto* tt = v.mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    if (!shape) return;
    auto* sh = tt->mutable_shape();
    for (auto d : *shape) {
        auto* dim = sh->add_dim();
        if (d == kTimeDim)
            dim->set_dim_param("S");
        else
            dim->set_dim_value(d);
    }
}

onnx::NodeProto make_node(const std::string& op, const std::string& name, std::vector<std::string> inputs,
                          std::vector<std::string> outputs) {
    onnx::NodeProto n;
    n.set_op_type(op);
    n.set_name(name);
    for (auto& i : inputs) n.add_input(i);
    for (auto& o : outputs) n.add_output(o);
    return n;
}

void add_int_attribute(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
}

void add_ints_attribute(onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
}

// Returns the version of the default operator set, or 0 when it is not imported, which the opset
// check then refuses.
int64_t default_opset(const onnx::ModelProto& m) {
    for (const auto& o : m.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
    return 0;
}

// Keeps only the nodes the graph outputs depend on, and the initializers they read.
void remove_dead_nodes(onnx::GraphProto& g) {
    std::set<std::string> needed;
    for (const auto& o : g.output()) needed.insert(o.name());
    std::vector<bool> keep(static_cast<size_t>(g.node_size()), false);
    // Walks the nodes from last to first, relying on ONNX's topological node order. A node whose
    // output is needed is kept and marks its inputs as needed, so producers earlier in the list
    // are found later in the walk. Empty names are omitted optional values and are skipped.
    for (int i = g.node_size(); i-- > 0;) {
        const auto& node = g.node(i);
        bool used = false;
        for (const auto& o : node.output())
            if (!o.empty() && needed.count(o)) used = true;
        if (!used) continue;
        keep[static_cast<size_t>(i)] = true;
        for (const auto& in : node.input())
            if (!in.empty()) needed.insert(in);
    }
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (int i = 0; i < g.node_size(); ++i)
        if (keep[static_cast<size_t>(i)]) *nodes.Add() = g.node(i);
    g.mutable_node()->Swap(&nodes);

    // Graph inputs are never pruned; only nodes and initializers are.
    google::protobuf::RepeatedPtrField<onnx::TensorProto> inits;
    for (const auto& t : g.initializer())
        if (needed.count(t.name())) *inits.Add() = t;
    g.mutable_initializer()->Swap(&inits);
}

}  // namespace

Result<StreamingModel> make_streaming(std::span<const uint8_t> onnx_bytes, const NetworkSpec& net_spec) {
    onnx::ModelProto model;
    // An empty buffer is refused before parsing.
    if (onnx_bytes.empty() || !model.ParseFromArray(onnx_bytes.data(), static_cast<int>(onnx_bytes.size())))
        return Error("not a valid ONNX model");
    const int64_t opset = default_opset(model);
    // Opset 11 is where Pad takes its pads as an input tensor, the form the inserted Pad nodes
    // use.
    if (opset < 11) return Error("ONNX opset " + std::to_string(opset) + " is too old to stream (11 or later needed)");
    onnx::GraphProto& g = *model.mutable_graph();

    // Graph inputs that are not initializers, in order, take the description's names and shapes.
    std::set<std::string> init_names;
    for (const auto& t : g.initializer()) init_names.insert(t.name());
    // Matching to the spec is by position among these non-initializer inputs.
    std::vector<int> real_inputs;
    for (int i = 0; i < g.input_size(); ++i)
        if (!init_names.count(g.input(i).name())) real_inputs.push_back(i);
    if (real_inputs.size() != net_spec.inputs.size())
        return Error("the network has " + std::to_string(real_inputs.size()) + " inputs, expected " +
                     std::to_string(net_spec.inputs.size()));
    // Extra outputs are allowed; those past the spec's count are removed below.
    if (g.output_size() < static_cast<int>(net_spec.outputs.size()))
        return Error("the network has " + std::to_string(g.output_size()) + " outputs, expected " +
                     std::to_string(net_spec.outputs.size()));
    for (size_t i = 0; i < net_spec.inputs.size(); ++i) {
        const std::string old = g.input(real_inputs[i]).name();
        // Renaming onto a name another tensor already uses would join the two tensors, so this is
        // refused unless the name is unchanged.
        if (old != net_spec.inputs[i].name && tensor_exists(g, net_spec.inputs[i].name))
            return Error("cannot name input " + old + " " + net_spec.inputs[i].name + ": the name is taken");
        rename_tensor(g, old, net_spec.inputs[i].name);
        set_float_value_info(*g.mutable_input(real_inputs[i]), net_spec.inputs[i].name, &net_spec.inputs[i].shape);
    }
    while (g.output_size() > static_cast<int>(net_spec.outputs.size())) g.mutable_output()->RemoveLast();
    for (size_t i = 0; i < net_spec.outputs.size(); ++i) {
        const std::string old = g.output(static_cast<int>(i)).name();
        if (old != net_spec.outputs[i] && tensor_exists(g, net_spec.outputs[i]))
            return Error("cannot name output " + old + " " + net_spec.outputs[i] + ": the name is taken");
        rename_tensor(g, old, net_spec.outputs[i]);
    }
    // Recorded intermediate shapes would be stale after the renaming and rewriting, so all of them
    // are dropped.
    g.clear_value_info();
    // Drop initializers listed as inputs so they cannot be overridden per call.
    {
        google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> ins;
        for (const auto& in : g.input())
            if (!init_names.count(in.name())) *ins.Add() = in;
        g.mutable_input()->Swap(&ins);
    }

    // Analysis runs on the graph as it stands here, so the node indices in pads and recurrences
    // match the loop's i below.
    auto analysis = analyse_time(g);
    if (!analysis.ok()) return std::move(analysis).error();

    StreamingModel out;
    out.inputs = net_spec.inputs;
    std::map<int, const TimePad*> pads_at;
    for (const auto& p : analysis->pads) pads_at[p.node] = &p;
    std::map<int, const TimeRecurrence*> rec_at;
    for (const auto& r : analysis->recurrences) rec_at[r.node] = &r;

    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (int i = 0; i < g.node_size(); ++i) {
        onnx::NodeProto node = g.node(i);
        // The time padding node itself is not copied. Its output y becomes the history state
        // concatenated with the frame along the time axis, and the last `before` steps of y become
        // the next history. Example: before 2 and a one-step frame give a three-step y and a next
        // history of its last 2 steps.
        if (auto it = pads_at.find(i); it != pads_at.end()) {
            const TimePad& p = *it->second;
            const std::string y = node.output(0);
            const size_t rank = p.input_shape.size();
            std::string frame = node.input(0);
            std::vector<int64_t> hist_shape;
            bool other_pads = false;
            // The time axis holds `before` steps, and other axes take their padded size because
            // the history joins the frame after any padding on them. Example: shape [1, 64, S, 32]
            // with time axis 2, before 2 and no other pads gives history [1, 64, 2, 32].
            for (size_t k = 0; k < rank; ++k) {
                if (static_cast<int>(k) == p.axis) {
                    hist_shape.push_back(p.before);
                } else {
                    hist_shape.push_back(p.input_shape[k].value + p.pads[k] + p.pads[rank + k]);
                    if (p.pads[k] || p.pads[rank + k]) other_pads = true;
                }
            }
            if (other_pads) {
                // The other axes are still padded, frame by frame, before the history joins.
                std::vector<int64_t> rest = p.pads;
                // The remaining pads, with both time entries zeroed, go to a new Pad node whose
                // pads are stored as an int64 initializer.
                rest[p.axis] = 0;
                rest[rank + p.axis] = 0;
                const std::string pads_name = y + "/streaming_pads";
                *g.add_initializer() = int64_tensor(pads_name, {static_cast<int64_t>(rest.size())}, rest);
                frame = y + "/streaming_frame";
                *nodes.Add() = make_node("Pad", node.name() + "/streaming", {node.input(0), pads_name}, {frame});
            }
            StateSpec st{y + "/history", y + "/history_next", hist_shape};
            auto concat = make_node("Concat", node.name() + "/history", {st.input, frame}, {y});
            add_int_attribute(concat, "axis", p.axis);
            *nodes.Add() = concat;
            // A start of -before with an end at the int64 maximum slices through to the end of the
            // time axis.
            const std::string base = y + "/history_slice";
            *g.add_initializer() = int64_tensor(base + "_starts", {1}, {-p.before});
            *g.add_initializer() = int64_tensor(base + "_ends", {1}, {std::numeric_limits<int64_t>::max()});
            *g.add_initializer() = int64_tensor(base + "_axes", {1}, {p.axis});
            *nodes.Add() = make_node("Slice", node.name() + "/history_next",
                                     {y, base + "_starts", base + "_ends", base + "_axes"}, {st.output});
            out.states.push_back(st);
            continue;
        }
        if (auto it = rec_at.find(i); it != rec_at.end()) {
            const TimeRecurrence& r = *it->second;
            const std::string base = node.name().empty() ? node.output(0) : node.name();
            StateSpec st{base + "/state", base + "/state_next", r.state_shape};
            while (node.input_size() < 6) node.add_input("");
            // Empty names mark omitted optional inputs, so padding to six inputs leaves the
            // earlier ones unchanged. In the ONNX RNN, GRU and LSTM operators, input 5 is the
            // initial hidden state and output 1 is the last one.
            node.set_input(5, st.input);
            while (node.output_size() < 2) node.add_output("");
            // If output 1 already has a name, that name becomes the state output, so anything
            // already reading it still does.
            if (node.output(1).empty())
                node.set_output(1, st.output);
            else
                st.output = node.output(1);
            out.states.push_back(st);
        }
        *nodes.Add() = node;
    }
    g.mutable_node()->Swap(&nodes);

    // The reduction over axis 0 of the first output, which keeps that axis.
    if (net_spec.reduction != Reduction::None) {
        if (net_spec.outputs.empty()) return Error("a reduction needs an output");
        const std::string src = g.output(0).name();
        std::string result;
        if (net_spec.reduction == Reduction::Max) {
            auto n = make_node("ReduceMax", "reduce_mask_max", {src}, {"reduce_mask_max"});
            // ReduceMax takes its axes as an input from opset 18 and ReduceSum from opset 13;
            // before that, the axes are an attribute.
            if (opset >= 18) {
                *g.add_initializer() = int64_tensor("reduce_mask_max_axes", {1}, {0});
                n.add_input("reduce_mask_max_axes");
            } else {
                add_ints_attribute(n, "axes", {0});
            }
            add_int_attribute(n, "keepdims", 1);
            *g.add_node() = n;
            result = "reduce_mask_max";
        } else {
            // Channels must be positive to form the 1 / channels factor.
            if (net_spec.channels <= 0) return Error("a mean over no channels");
            auto sum = make_node("ReduceSum", "reduce_mask_sum", {src}, {"reduce_mask_sum"});
            if (opset >= 13) {
                *g.add_initializer() = int64_tensor("reduce_mask_sum_axes", {1}, {0});
                sum.add_input("reduce_mask_sum_axes");
            } else {
                add_ints_attribute(sum, "axes", {0});
            }
            add_int_attribute(sum, "keepdims", 1);
            *g.add_node() = sum;
            // The mean is the sum times 1 / channels, e.g. 0.5 for two channels.
            auto ch = make_node("Constant", "ch", {}, {"ch"});
            auto* a = ch.add_attribute();
            a->set_name("value");
            a->set_type(onnx::AttributeProto::TENSOR);
            *a->mutable_t() = float_tensor("ch", {}, {1.0f / static_cast<float>(net_spec.channels)});
            *g.add_node() = ch;
            *g.add_node() = make_node("Mul", "reduce_mask_div_ch", {"reduce_mask_sum", "ch"}, {"reduce_mask_div_ch"});
            result = "reduce_mask_div_ch";
        }
        // Output 0 now carries the reduced tensor's name, so callers read the reduction there.
        g.mutable_output(0)->set_name(result);
    }

    // Each output keeps only its name and element type, and an unset type (0) becomes FLOAT.
    // out.outputs lists them in graph order.
    for (auto& o : *g.mutable_output()) {
        const std::string name = o.name();
        const int32_t type = o.type().tensor_type().elem_type();
        o.Clear();
        o.set_name(name);
        o.mutable_type()->mutable_tensor_type()->set_elem_type(type ? type : onnx::TensorProto::FLOAT);
        out.outputs.push_back(name);
    }
    // State tensors follow the spec's inputs and outputs in the order the rewrite found them;
    // state outputs carry no shape.
    for (const auto& st : out.states) {
        set_float_value_info(*g.add_input(), st.input, &st.shape);
        set_float_value_info(*g.add_output(), st.output, nullptr);
    }
    // Pruning runs after the state outputs are added, so their producers survive. It removes nodes
    // and initializers that only fed the dropped extra outputs.
    remove_dead_nodes(g);

    if (!model.SerializeToString(&out.bytes)) return Error("could not serialise the streaming model");
    return out;
}

}  // namespace tavelin::streaming
