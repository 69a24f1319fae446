/*
 * Walks an ONNX graph's nodes in order and infers, for every tensor, a shape whose entries are
 * known sizes, unknown sizes or the time axis (possibly with a count of history frames), plus
 * small constant integer or float values where they can be folded. The time axis starts at graph
 * inputs whose dimension parameter is "S". Each supported operator passes these facts on and
 * rejects what cannot run one frame at a time, such as reductions, slices, gathers or
 * concatenations along time. Each Pad that adds zero history before the present is recorded in
 * pads and must feed straight into a Conv that uses exactly that history. Each forward GRU over
 * time is recorded in recurrences.
 */
#include "streaming/time_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "streaming/onnx_util.hpp"

namespace tavelin::streaming {

namespace {

// Element limit handed to tensor_numbers for initializers. ConstantOfShape folds values only when
// its output has at most this many elements.
constexpr size_t kMaxValueElements = 4096;

bool has_time(const Shape& s) {
    return std::any_of(s.begin(), s.end(), [](const Dim& d) { return d.is_time(); });
}
// True when a time axis carries extra frames from a time-axis Pad, which sets Dim::time(b) with b
// > 0.
bool has_history(const Shape& s) {
    return std::any_of(s.begin(), s.end(), [](const Dim& d) { return d.is_time() && d.value != 0; });
}
// Error text for shapes; [1, S+2, ?, 4] is a known 1, a time axis with two history frames, an
// unknown size and a known 4.
std::string shape_text(const Shape& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) t += ", ";
        const Dim& d = s[i];
        t += d.is_known()  ? std::to_string(d.value)
             : d.is_time() ? (d.value ? "S+" + std::to_string(d.value) : "S")
                           : "?";
    }
    return t + "]";
}

// Element count when every size is known; a time or unknown size gives nullopt, and an empty shape
// gives 1.
std::optional<int64_t> numel(const Shape& s) {
    int64_t n = 1;
    for (const auto& d : s) {
        if (!d.is_known()) return std::nullopt;
        n *= d.value;
    }
    return n;
}
// Plain integers only if every entry is known; a single unknown entry, such as a folded Pow
// result, gives nullopt.
std::optional<std::vector<int64_t>> known_ints(const std::optional<std::vector<Dim>>& v) {
    if (!v) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& d : *v) {
        if (!d.is_known()) return std::nullopt;
        out.push_back(d.value);
    }
    return out;
}
// Counts negative ONNX axes from the end: -1 with rank 3 gives 2. Callers reject results that stay
// out of range.
int64_t normalise_axis(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// Row-major strides: dims [2, 3, 4] give [12, 4, 1].
std::vector<int64_t> strides_of(const std::vector<int64_t>& dims) {
    std::vector<int64_t> st(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) st[i - 1] = st[i] * dims[i];
    return st;
}

// ONNX Slice bounds for one axis of size d: first index and element count.
std::pair<int64_t, int64_t> slice_range(int64_t d, int64_t start, int64_t end, int64_t step) {
    // Negative bounds count from the end once. A positive step clamps both bounds to [0, d] and
    // counts ceil((end - start) / step) indices; d = 5, start 1, end -1, step 2 gives end 4 and
    // length (4 - 1 + 1) / 2 = 2, indices 1 and 3.
    if (start < 0) start += d;
    if (end < 0) end += d;
    int64_t len;
    if (step > 0) {
        start = std::clamp<int64_t>(start, 0, d);
        end = std::clamp<int64_t>(end, 0, d);
        len = end > start ? (end - start + step - 1) / step : 0;
    } else {
        start = std::clamp<int64_t>(start, 0, d - 1);
        end = std::clamp<int64_t>(end, -1, d - 1);
        len = start > end ? (start - end + (-step) - 1) / (-step) : 0;
    }
    return {start, len};
}

// Facts for each tensor live in out_.tensors, keyed by name; run() returns the whole TimeAnalysis,
// with the pads and recurrences collected by visit().
class Analyser {
public:
    explicit Analyser(const onnx::GraphProto& g) : g_(g) {}

    Result<TimeAnalysis> run() {
        // Initializers go in first, so graph inputs that share their names keep the initializer's
        // values.
        for (const auto& init : g_.initializer()) add_initializer(init);
        for (const auto& in : g_.input()) {
            if (out_.tensors.count(in.name())) continue;  // an initializer listed as input
            TensorInfo info;
            // An input with no shape still gets an entry, but one without a shape, which the
            // operators that need one reject.
            if (in.type().tensor_type().has_shape()) {
                Shape s;
                for (const auto& d : in.type().tensor_type().shape().dim()) {
                    // Only the dimension parameter "S" marks time; other named or missing sizes
                    // become unknown.
                    if (d.has_dim_value())
                        s.push_back(Dim::known(d.dim_value()));
                    else if (d.dim_param() == "S")
                        s.push_back(Dim::time());
                    else
                        s.push_back(Dim::unknown());
                }
                info.shape = s;
            }
            out_.tensors[in.name()] = info;
        }
        // A node sees facts only for tensors recorded before it, so the stored node order must
        // already be topological.
        for (int i = 0; i < g_.node_size(); ++i) {
            const auto& node = g_.node(i);
            auto r = visit(node, i);
            if (!r.ok()) {
                std::string who = node.name().empty() ? node.op_type() : node.op_type() + " " + node.name();
                return std::move(r).error().context("cannot stream " + who);
            }
        }
        // History may not reach a graph output; a Pad's extra frames must all be used up by a
        // convolution.
        for (const auto& o : g_.output()) {
            const TensorInfo* t = info(o.name());
            if (t && t->shape && has_history(*t->shape))
                return Error("time-axis padding reaches the output " + o.name() + " without a convolution");
        }
        return std::move(out_);
    }

private:
    const onnx::GraphProto& g_;
    TimeAnalysis out_;

    // The shape comes from the tensor's dims. Values are kept when tensor_numbers returns them, as
    // Dims for integer types (truncated from double) and as doubles otherwise.
    void add_initializer(const onnx::TensorProto& t) {
        TensorInfo info;
        Shape s;
        for (auto d : t.dims()) s.push_back(Dim::known(d));
        info.shape = s;
        if (auto nums = tensor_numbers(t, kMaxValueElements)) {
            if (is_integer_type(t.data_type())) {
                std::vector<Dim> v;
                for (double x : *nums) v.push_back(Dim::known(static_cast<int64_t>(x)));
                info.ints = v;
            } else {
                info.floats = *nums;
            }
        }
        out_.tensors[t.name()] = info;
    }

    // An empty name marks an absent optional input; it gives nullptr like a name with no facts.
    const TensorInfo* info(const std::string& name) const {
        if (name.empty()) return nullptr;
        auto it = out_.tensors.find(name);
        return it == out_.tensors.end() ? nullptr : &it->second;
    }
    const TensorInfo* input(const onnx::NodeProto& n, int i) const {
        return i < n.input_size() ? info(n.input(i)) : nullptr;
    }
    // Absent or empty-named outputs are not recorded; writing a name again replaces its earlier
    // facts.
    void set(const onnx::NodeProto& n, int i, TensorInfo t) {
        if (i < n.output_size() && !n.output(i).empty()) out_.tensors[n.output(i)] = std::move(t);
    }
    static TensorInfo with_shape(Shape s) {
        TensorInfo t;
        t.shape = std::move(s);
        return t;
    }
    // Output 0 of `n` holds the elements of `a` unchanged under the shape `s`.
    Result<void> set_reshaped(const onnx::NodeProto& n, const TensorInfo& a, Shape s) {
        TensorInfo t;
        t.shape = std::move(s);
        // Values keep their flat order, so the new shape only reinterprets them, as Reshape,
        // Squeeze and Unsqueeze do.
        t.ints = a.ints;
        t.floats = a.floats;
        set(n, 0, std::move(t));
        return ok();
    }
    // Reads a constant input as integers; float values are truncated toward zero, and integer
    // values with an unknown entry give nullopt.
    std::optional<std::vector<int64_t>> const_ints(const onnx::NodeProto& n, int i) const {
        const TensorInfo* t = input(n, i);
        if (!t) return std::nullopt;
        if (t->ints) return known_ints(t->ints);
        if (t->floats) {
            std::vector<int64_t> v;
            for (double x : *t->floats) v.push_back(static_cast<int64_t>(x));
            return v;
        }
        return std::nullopt;
    }

    // Rejects operators outside the default domain, then any input carrying history to an operator
    // other than Conv, and then dispatches by op type; operators not listed are errors.
    Result<void> visit(const onnx::NodeProto& n, int index) {
        const std::string& op = n.op_type();
        if (!n.domain().empty() && n.domain() != "ai.onnx")
            return Error("operator domain " + n.domain() + " is not supported");
        // A padded time axis must go straight into the convolution that consumes the history.
        if (op != "Conv") {
            for (int i = 0; i < n.input_size(); ++i) {
                const TensorInfo* t = input(n, i);
                if (t && t->shape && has_history(*t->shape))
                    return Error("time-axis padding is not consumed by a convolution");
            }
        }
        // Elementwise operators on one data input keep its shape; their values are not folded.
        static const std::set<std::string> unary = {"Relu", "Sigmoid",    "Tanh",        "Identity", "Neg",       "Abs",
                                                    "Exp",  "Log",        "Sqrt",        "Softplus", "LeakyRelu", "Elu",
                                                    "Erf",  "Reciprocal", "HardSigmoid", "Clip"};
        static const std::set<std::string> binary = {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min"};
        if (op == "Constant") return constant(n);
        if (unary.count(op)) return same_shape(n);
        if (op == "Cast") return cast(n);
        if (binary.count(op)) return broadcast(n);
        if (op == "Shape") return shape_of(n);
        if (op == "Gather") return gather(n);
        if (op == "Slice") return slice(n);
        if (op == "Unsqueeze") return unsqueeze(n);
        if (op == "Squeeze") return squeeze(n);
        if (op == "Concat") return concat(n);
        if (op == "Reshape") return reshape(n);
        if (op == "Transpose") return transpose(n);
        if (op == "ConstantOfShape") return constant_of_shape(n);
        if (op == "MatMul") return matmul(n);
        if (op == "Einsum") return einsum(n);
        if (op == "Conv") return conv(n, false);
        if (op == "ConvTranspose") return conv(n, true);
        if (op == "Pad") return pad(n, index);
        if (op == "GRU") return gru(n, index);
        return Error("operator " + op + " is not supported in a streaming network");
    }

    // A value tensor goes through add_initializer, and its record is then moved to this node's
    // output, so no entry stays under the tensor's own name.
    Result<void> constant(const onnx::NodeProto& n) {
        TensorInfo t;
        if (const auto* a = find_attribute(n, "value")) {
            add_initializer(a->t());
            t = out_.tensors[a->t().name()];
            out_.tensors.erase(a->t().name());
        } else if (const auto* a = find_attribute(n, "value_int")) {
            // value_int and value_float give scalars with an empty shape; the list forms give
            // one-dimensional tensors.
            t.shape = Shape{};
            t.ints = std::vector<Dim>{Dim::known(a->i())};
        } else if (const auto* a = find_attribute(n, "value_ints")) {
            t.shape = Shape{Dim::known(a->ints_size())};
            std::vector<Dim> v;
            for (auto x : a->ints()) v.push_back(Dim::known(x));
            t.ints = v;
        } else if (const auto* a = find_attribute(n, "value_float")) {
            t.shape = Shape{};
            t.floats = std::vector<double>{a->f()};
        } else if (const auto* a = find_attribute(n, "value_floats")) {
            t.shape = Shape{Dim::known(a->floats_size())};
            t.floats = std::vector<double>(a->floats().begin(), a->floats().end());
        } else {
            return Error("constant of an unsupported kind");
        }
        set(n, 0, std::move(t));
        return ok();
    }

    Result<void> same_shape(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        TensorInfo t;
        if (a) t.shape = a->shape;
        set(n, 0, std::move(t));
        return ok();
    }

    // The shape passes through. Values survive only between integer and float forms, truncated
    // toward zero when cast to an integer type; a cast to any other type keeps no values.
    Result<void> cast(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        TensorInfo t;
        if (a) t.shape = a->shape;
        const int64_t to = attribute_int(n, "to", 0);
        if (a && is_integer_type(static_cast<int32_t>(to))) {
            if (a->ints)
                t.ints = a->ints;
            else if (a->floats) {
                std::vector<Dim> v;
                for (double x : *a->floats) v.push_back(Dim::known(static_cast<int64_t>(x)));
                t.ints = v;
            }
        } else if (a && (to == onnx::TensorProto::FLOAT || to == onnx::TensorProto::DOUBLE)) {
            if (a->floats)
                t.floats = a->floats;
            else if (auto v = known_ints(a->ints))
                t.floats = std::vector<double>(v->begin(), v->end());
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // A size of 1 on either side takes the other side, and equal sizes stay. Time against any
    // other size fails; otherwise the known side is kept, or b when a is not known.
    static Result<Dim> broadcast_dim(const Dim& a, const Dim& b) {
        if (a.is_known() && a.value == 1) return b;
        if (b.is_known() && b.value == 1) return a;
        if (a == b) return a;
        if (a.is_time() || b.is_time()) return Error("the time axis meets a different axis in broadcasting");
        if (a.is_known()) return a;
        return b;
    }

    // Right-aligns the shapes and pads the shorter one with 1s, as in NumPy broadcasting: [S, 1,
    // 4] with [3, 1] gives [S, 3, 4]. If one input has no shape, the output has none, which is an
    // error only when another input carries time.
    Result<void> broadcast(const onnx::NodeProto& n) {
        std::optional<Shape> out = Shape{};
        for (int i = 0; i < n.input_size(); ++i) {
            const TensorInfo* t = input(n, i);
            if (!t || !t->shape) {
                out.reset();
                break;
            }
            Shape s = *t->shape;
            Shape& o = *out;
            if (s.size() > o.size()) o.insert(o.begin(), s.size() - o.size(), Dim::known(1));
            if (o.size() > s.size()) s.insert(s.begin(), o.size() - s.size(), Dim::known(1));
            for (size_t k = 0; k < o.size(); ++k) {
                auto d = broadcast_dim(o[k], s[k]);
                if (!d.ok()) return std::move(d).error();
                o[k] = *d;
            }
        }
        if (!out) {
            for (int i = 0; i < n.input_size(); ++i) {
                const TensorInfo* t = input(n, i);
                if (t && t->shape && has_time(*t->shape)) return Error("cannot follow the time axis");
            }
        }
        TensorInfo t;
        t.shape = out;
        // Integer arithmetic on shape values (rare, but cheap to fold).
        auto a = const_ints(n, 0), b = const_ints(n, 1);
        const TensorInfo* ta = input(n, 0);
        const TensorInfo* tb = input(n, 1);
        // Folds only when both inputs carry integer values of equal length, or one of them has
        // length 1 and repeats. Sub of [8, 4] and [1] gives [7, 3]; division by zero folds to 0,
        // and Pow gives unknown values.
        if (a && b && ta && tb && ta->ints && tb->ints &&
            (a->size() == b->size() || a->size() == 1 || b->size() == 1)) {
            size_t len = std::max(a->size(), b->size());
            std::vector<Dim> v;
            const std::string& op = n.op_type();
            for (size_t k = 0; k < len; ++k) {
                int64_t x = (*a)[a->size() == 1 ? 0 : k], y = (*b)[b->size() == 1 ? 0 : k];
                int64_t r = op == "Add"   ? x + y
                            : op == "Sub" ? x - y
                            : op == "Mul" ? x * y
                            : op == "Div" ? (y ? x / y : 0)
                            : op == "Max" ? std::max(x, y)
                            : op == "Min" ? std::min(x, y)
                                          : 0;
                v.push_back(op == "Pow" ? Dim::unknown() : Dim::known(r));
            }
            t.ints = v;
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // Turns the input's shape into integer values, so later Gather, Slice, Concat and Reshape can
    // compute with it; a time axis stays a time entry. With shape [1, S, 32] and start 1, the
    // values are [S, 32] and the shape is [2].
    Result<void> shape_of(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        if (!a || !a->shape) return Error("the rank of the input is not known");
        int64_t rank = static_cast<int64_t>(a->shape->size());
        int64_t start = normalise_axis(attribute_int(n, "start", 0), a->shape->size());
        int64_t end = find_attribute(n, "end") ? normalise_axis(attribute_int(n, "end", rank), a->shape->size()) : rank;
        start = std::clamp<int64_t>(start, 0, rank);
        end = std::clamp<int64_t>(end, start, rank);
        TensorInfo t;
        t.ints = std::vector<Dim>(a->shape->begin() + start, a->shape->begin() + end);
        t.shape = Shape{Dim::known(end - start)};
        set(n, 0, std::move(t));
        return ok();
    }

    // The output shape is data's shape with the gathered axis replaced by the index shape. Values
    // are folded only for one-dimensional data with constant indices: values [1, S, 32] with the
    // scalar index 2 give 32, with an empty shape.
    Result<void> gather(const onnx::NodeProto& n) {
        const TensorInfo* data = input(n, 0);
        const TensorInfo* idx = input(n, 1);
        if (!data || !data->shape || !idx || !idx->shape) return Error("shapes of the inputs are not known");
        const auto& ds = *data->shape;
        int64_t axis = normalise_axis(attribute_int(n, "axis", 0), ds.size());
        if (axis < 0 || axis >= static_cast<int64_t>(ds.size())) return Error("axis out of range");
        if (ds[axis].is_time()) return Error("gathers along the time axis");
        Shape s(ds.begin(), ds.begin() + axis);
        s.insert(s.end(), idx->shape->begin(), idx->shape->end());
        s.insert(s.end(), ds.begin() + axis + 1, ds.end());
        TensorInfo t;
        t.shape = s;
        auto ids = const_ints(n, 1);
        if (data->ints && ids && ds.size() == 1) {
            std::vector<Dim> v;
            const int64_t len = static_cast<int64_t>(data->ints->size());
            for (auto i : *ids) {
                int64_t k = i < 0 ? i + len : i;
                if (k < 0 || k >= len) return Error("index out of range");
                v.push_back((*data->ints)[k]);
            }
            t.ints = v;
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // Bounds come from constant inputs 1 to 4, or from attributes when the node has fewer than
    // three inputs. Missing axes default to 0, 1, ... and missing steps to 1.
    Result<void> slice(const onnx::NodeProto& n) {
        const TensorInfo* data = input(n, 0);
        if (!data || !data->shape) return Error("the shape of the input is not known");
        const Shape& ds = *data->shape;
        std::optional<std::vector<int64_t>> starts, ends, axes, steps;
        if (n.input_size() >= 3) {
            starts = const_ints(n, 1);
            ends = const_ints(n, 2);
            if (n.input_size() >= 4 && !n.input(3).empty()) axes = const_ints(n, 3);
            if (n.input_size() >= 5 && !n.input(4).empty()) steps = const_ints(n, 4);
            if (!starts || !ends || (n.input_size() >= 4 && !n.input(3).empty() && !axes) ||
                (n.input_size() >= 5 && !n.input(4).empty() && !steps))
                return Error("slice bounds are not constant");
        } else {
            starts = attribute_ints(n, "starts");
            ends = attribute_ints(n, "ends");
            axes = attribute_ints(n, "axes");
            if (!starts || !ends) return Error("slice bounds are missing");
        }
        if (!axes) {
            axes.emplace();
            for (size_t i = 0; i < starts->size(); ++i) axes->push_back(static_cast<int64_t>(i));
        }
        if (!steps) steps = std::vector<int64_t>(starts->size(), 1);
        if (starts->size() != ends->size() || axes->size() != starts->size() || steps->size() != starts->size())
            return Error("slice bounds of different lengths");
        Shape s = ds;
        std::vector<int64_t> first(ds.size(), 0), step(ds.size(), 1);
        for (size_t k = 0; k < axes->size(); ++k) {
            int64_t ax = normalise_axis((*axes)[k], ds.size());
            if (ax < 0 || ax >= static_cast<int64_t>(ds.size())) return Error("axis out of range");
            int64_t st = (*steps)[k];
            if (st == 0) return Error("slice step 0");
            const Dim& d = ds[ax];
            // The time axis may only be taken whole: start 0, step 1 and an end of at least the
            // largest 32-bit integer.
            if (d.is_time()) {
                const bool whole = st == 1 && (*starts)[k] == 0 && (*ends)[k] >= std::numeric_limits<int32_t>::max();
                if (!whole) return Error("slices the time axis");
                continue;
            }
            // An unknown size gives an unknown result; such a shape is never folded below, because
            // numel fails on it.
            if (!d.is_known()) {
                s[ax] = Dim::unknown();
                continue;
            }
            auto [f, len] = slice_range(d.value, (*starts)[k], (*ends)[k], st);
            s[ax] = Dim::known(len);
            first[ax] = f;
            step[ax] = st;
        }
        TensorInfo t;
        t.shape = s;
        // Evaluate the slice on a known small integer tensor (shape values, pad amounts).
        auto in_dims = numel(ds) ? known_ints(std::vector<Dim>(ds.begin(), ds.end())) : std::nullopt;
        auto out_dims = numel(s) ? known_ints(std::vector<Dim>(s.begin(), s.end())) : std::nullopt;
        if (data->ints && in_dims && out_dims) {
            auto in_st = strides_of(*in_dims);
            auto out_st = strides_of(*out_dims);
            int64_t total = *numel(s);
            std::vector<Dim> v;
            v.reserve(static_cast<size_t>(total));
            // Splits each output position into per-axis indices with the output strides, then
            // finds the source with first + i * step and the input strides. Values of shape [4]
            // with start 1 and end 3 give first 1 and length 2, reading sources 1 and 2.
            for (int64_t o = 0; o < total; ++o) {
                int64_t rem = o, src = 0;
                for (size_t ax = 0; ax < out_dims->size(); ++ax) {
                    int64_t i = rem / out_st[ax];
                    rem %= out_st[ax];
                    src += (first[ax] + i * step[ax]) * in_st[ax];
                }
                v.push_back((*data->ints)[static_cast<size_t>(src)]);
            }
            t.ints = v;
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // Axes come from the attribute when it is present, otherwise from a constant second input.
    std::optional<std::vector<int64_t>> axes_of(const onnx::NodeProto& n) const {
        if (auto a = attribute_ints(n, "axes")) return a;
        if (n.input_size() >= 2 && !n.input(1).empty()) return const_ints(n, 1);
        return std::nullopt;
    }

    // Axes are positions in the output, so they are normalised against the output rank and
    // inserted in ascending order. [S, 4] with axes [0, -1] has output rank 4 and axes 0 and 3,
    // giving [1, S, 4, 1].
    Result<void> unsqueeze(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        auto axes = axes_of(n);
        if (!a || !a->shape || !axes) return Error("shape or axes not known");
        Shape s = *a->shape;
        const size_t rank = s.size() + axes->size();
        std::vector<int64_t> ax;
        for (auto x : *axes) ax.push_back(normalise_axis(x, rank));
        std::sort(ax.begin(), ax.end());
        for (auto x : ax) {
            if (x < 0 || x > static_cast<int64_t>(s.size())) return Error("axis out of range");
            s.insert(s.begin() + x, Dim::known(1));
        }
        return set_reshaped(n, *a, std::move(s));
    }

    // With axes, the listed positions are dropped; without axes, every known size of 1 is dropped,
    // and any unknown size is an error. Dropping the time axis is always an error.
    Result<void> squeeze(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        if (!a || !a->shape) return Error("the shape of the input is not known");
        Shape s;
        auto axes = axes_of(n);
        std::set<int64_t> drop;
        if (axes) {
            for (auto x : *axes) drop.insert(normalise_axis(x, a->shape->size()));
        } else {
            for (size_t i = 0; i < a->shape->size(); ++i) {
                const Dim& d = (*a->shape)[i];
                if (!d.is_known()) return Error("squeeze without axes over an unknown size");
                if (d.value == 1) drop.insert(static_cast<int64_t>(i));
            }
        }
        for (size_t i = 0; i < a->shape->size(); ++i) {
            const Dim& d = (*a->shape)[i];
            if (drop.count(static_cast<int64_t>(i))) {
                if (d.is_time()) return Error("squeezes the time axis");
                continue;
            }
            s.push_back(d);
        }
        return set_reshaped(n, *a, std::move(s));
    }

    // Every input needs a shape of the same rank. The size on the axis is the sum of the inputs'
    // sizes, or unknown if any size is unknown. Off the axis, time must sit in the same places in
    // every input, and an unknown size takes a later known one.
    Result<void> concat(const onnx::NodeProto& n) {
        std::vector<const TensorInfo*> ins;
        for (int i = 0; i < n.input_size(); ++i) {
            const TensorInfo* t = input(n, i);
            if (!t || !t->shape) return Error("shapes of the inputs are not known");
            ins.push_back(t);
        }
        if (ins.empty()) return Error("no inputs");
        const size_t rank = ins[0]->shape->size();
        int64_t axis = normalise_axis(attribute_int(n, "axis", 0), rank);
        if (axis < 0 || axis >= static_cast<int64_t>(rank)) return Error("axis out of range");
        Shape s = *ins[0]->shape;
        int64_t sum = 0;
        bool known = true;
        for (const auto* t : ins) {
            if (t->shape->size() != rank) return Error("inputs of different rank");
            const Dim& d = (*t->shape)[axis];
            if (d.is_time()) return Error("concatenates along the time axis");
            if (d.is_known())
                sum += d.value;
            else
                known = false;
            for (size_t k = 0; k < rank; ++k) {
                if (static_cast<int64_t>(k) == axis) continue;
                const Dim& e = (*t->shape)[k];
                if (s[k].is_time() != e.is_time()) return Error("inputs disagree about the time axis");
                if (!s[k].is_known() && e.is_known()) s[k] = e;
            }
        }
        s[axis] = known ? Dim::known(sum) : Dim::unknown();
        TensorInfo t;
        t.shape = s;
        // Values are joined only along axis 0 when every input carries integer values, which
        // builds shape vectors such as [1, S, 64] from their pieces.
        if (axis == 0 && std::all_of(ins.begin(), ins.end(), [](const TensorInfo* x) { return x->ints.has_value(); })) {
            std::vector<Dim> v;
            for (const auto* x : ins) v.insert(v.end(), x->ints->begin(), x->ints->end());
            t.ints = v;
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // Without constant target values, the output keeps only the rank (when the target's length is
    // known). This is allowed only when the input has no time axis.
    Result<void> reshape(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        const TensorInfo* target = input(n, 1);
        if (!a || !a->shape) return Error("the shape of the input is not known");
        const Shape& in = *a->shape;
        const bool in_time = has_time(in);
        if (!target || !target->ints) {
            if (in_time) return Error("reshape target is not known, so the time axis is lost");
            TensorInfo t;
            if (target && target->shape && target->shape->size() == 1 && (*target->shape)[0].is_known())
                t.shape = Shape(static_cast<size_t>((*target->shape)[0].value), Dim::unknown());
            set(n, 0, std::move(t));
            return ok();
        }
        const auto& tv = *target->ints;
        const bool allowzero = attribute_int(n, "allowzero", 0) != 0;
        Shape s;
        int infer = -1;
        for (size_t i = 0; i < tv.size(); ++i) {
            const Dim& d = tv[i];
            // A target of 0 copies the input size at that position, including a time axis. -1 is
            // inferred below. Any other entry, including a time entry folded from Shape values, is
            // used as given.
            if (d.is_known() && d.value == 0 && !allowzero) {
                if (i >= in.size()) return Error("reshape copies a missing axis");
                s.push_back(in[i]);
            } else if (d.is_known() && d.value == -1) {
                if (infer >= 0) return Error("two inferred axes");
                infer = static_cast<int>(i);
                s.push_back(Dim::unknown());
            } else {
                s.push_back(d);
            }
        }
        const int in_times =
            static_cast<int>(std::count_if(in.begin(), in.end(), [](const Dim& d) { return d.is_time(); }));
        int out_times = static_cast<int>(std::count_if(s.begin(), s.end(), [](const Dim& d) { return d.is_time(); }));
        // Product of the known sizes on each side; the time axis must map onto itself.
        auto known_product = [](const Shape& x) {
            int64_t p = 1;
            bool all = true;
            for (const auto& d : x) {
                if (d.is_known())
                    p *= d.value;
                else if (!d.is_time())
                    all = false;
            }
            return std::pair<int64_t, bool>{p, all};
        };
        auto [pin, in_all] = known_product(in);
        int64_t pout = 1;
        bool out_all = true;
        for (size_t i = 0; i < s.size(); ++i) {
            if (static_cast<int>(i) == infer) continue;
            if (s[i].is_known())
                pout *= s[i].value;
            else if (!s[i].is_time())
                out_all = false;
        }
        // For -1, with all other sizes known: if the input has one more time axis than the target
        // and the products match, the inferred axis becomes time; otherwise it is the input
        // product over the target product. [1, S, 4, 8] to [1, -1, 32] has products 32 and 32, so
        // -1 becomes S.
        if (infer >= 0) {
            if (in_all && out_all && pout != 0) {
                if (in_times == out_times + 1 && pin == pout) {
                    s[infer] = Dim::time();
                    ++out_times;
                } else if (in_times == out_times && pin % pout == 0) {
                    s[infer] = Dim::known(pin / pout);
                }
            }
        }
        // With time on either side, exactly one time axis must map to one, every other size must
        // be known, and the products of the known sizes must be equal.
        if (in_time || out_times) {
            if (in_times != 1 || out_times != 1 || !in_all || !known_product(s).second || pin != known_product(s).first)
                return Error("reshape mixes the time axis with other axes (" + shape_text(in) + " to " + shape_text(s) +
                             ")");
            // Sizes before the time axis must agree, so frames stay frames.
            int64_t before_in = 1, before_out = 1;
            // [1, S, 4, 8] to [1, S, 32] gives 1 before time on both sides, so each frame's 32
            // values stay in one frame; [2, S, 16] to [1, S, 32] gives 2 and 1 and fails.
            for (const auto& d : in) {
                if (d.is_time()) break;
                before_in *= d.value;
            }
            for (const auto& d : s) {
                if (d.is_time()) break;
                before_out *= d.value;
            }
            if (before_in != before_out) return Error("reshape moves the time axis across other axes");
        }
        return set_reshaped(n, *a, std::move(s));
    }

    // With no perm attribute, the axes are reversed. Integer values are permuted too when every
    // size is known, with the same stride split as in slice.
    Result<void> transpose(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        if (!a || !a->shape) return Error("the shape of the input is not known");
        const Shape& in = *a->shape;
        std::vector<int64_t> perm;
        if (auto p = attribute_ints(n, "perm"))
            perm = *p;
        else
            for (size_t i = in.size(); i-- > 0;) perm.push_back(static_cast<int64_t>(i));
        if (perm.size() != in.size()) return Error("permutation of the wrong length");
        Shape s;
        for (auto p : perm) {
            if (p < 0 || p >= static_cast<int64_t>(in.size())) return Error("axis out of range");
            s.push_back(in[p]);
        }
        TensorInfo t;
        t.shape = s;
        auto in_dims = known_ints(std::vector<Dim>(in.begin(), in.end()));
        if (a->ints && in_dims) {
            auto in_st = strides_of(*in_dims);
            std::vector<int64_t> out_dims;
            for (auto p : perm) out_dims.push_back((*in_dims)[p]);
            auto out_st = strides_of(out_dims);
            std::vector<Dim> v(a->ints->size());
            for (size_t o = 0; o < v.size(); ++o) {
                int64_t rem = static_cast<int64_t>(o), src = 0;
                for (size_t ax = 0; ax < out_dims.size(); ++ax) {
                    int64_t i = rem / out_st[ax];
                    rem %= out_st[ax];
                    src += i * in_st[perm[ax]];
                }
                v[o] = (*a->ints)[static_cast<size_t>(src)];
            }
            t.ints = v;
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // With integer values as the target, those values become the output shape, possibly with a
    // time axis. Values are folded only when that shape's elements are all known and number at
    // most kMaxValueElements; the fill is the first element of the value attribute, or float 0
    // when it is absent. With only the target's length known, the output keeps only the rank.
    Result<void> constant_of_shape(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        TensorInfo t;
        if (a && a->ints) {
            Shape s(a->ints->begin(), a->ints->end());
            t.shape = s;
            auto count = numel(s);
            double fill = 0.0;
            int32_t type = onnx::TensorProto::FLOAT;
            if (const auto* v = find_attribute(n, "value")) {
                type = v->t().data_type();
                if (auto nums = tensor_numbers(v->t(), 1); nums && !nums->empty()) fill = (*nums)[0];
            }
            if (count && *count <= static_cast<int64_t>(kMaxValueElements)) {
                if (is_integer_type(type))
                    t.ints = std::vector<Dim>(static_cast<size_t>(*count), Dim::known(static_cast<int64_t>(fill)));
                else
                    t.floats = std::vector<double>(static_cast<size_t>(*count), fill);
            }
        } else if (a && a->shape && a->shape->size() == 1 && (*a->shape)[0].is_known()) {
            t.shape = Shape(static_cast<size_t>((*a->shape)[0].value), Dim::unknown());
        }
        set(n, 0, std::move(t));
        return ok();
    }

    // A 1-D left operand gains a leading 1 and a 1-D right operand a trailing 1, both dropped from
    // the result, and batch axes broadcast. [S, 1, 64] times [64, 32] gives [S, 1, 32].
    // Contracting over time would sum across frames, so it is rejected.
    Result<void> matmul(const onnx::NodeProto& n) {
        const TensorInfo* a = input(n, 0);
        const TensorInfo* b = input(n, 1);
        if (!a || !a->shape || !b || !b->shape) return Error("shapes of the inputs are not known");
        Shape x = *a->shape, y = *b->shape;
        if (x.empty() || y.empty()) return Error("matrix product of a scalar");
        const bool x1 = x.size() == 1, y1 = y.size() == 1;
        if (x1) x.insert(x.begin(), Dim::known(1));
        if (y1) y.push_back(Dim::known(1));
        const Dim& k1 = x.back();
        const Dim& k2 = y[y.size() - 2];
        if (k1.is_time() || k2.is_time()) return Error("sums over the time axis");
        Shape bx(x.begin(), x.end() - 2), by(y.begin(), y.end() - 2);
        if (bx.size() < by.size()) bx.insert(bx.begin(), by.size() - bx.size(), Dim::known(1));
        if (by.size() < bx.size()) by.insert(by.begin(), bx.size() - by.size(), Dim::known(1));
        Shape s;
        for (size_t i = 0; i < bx.size(); ++i) {
            auto d = broadcast_dim(bx[i], by[i]);
            if (!d.ok()) return std::move(d).error();
            s.push_back(*d);
        }
        if (!x1) s.push_back(x[x.size() - 2]);
        if (!y1) s.push_back(y.back());
        set(n, 0, with_shape(s));
        return ok();
    }

    // Splits an explicit equation such as "tbc,cd->tbd" into one term per input and gives each
    // letter the broadcast of the sizes it labels. The output follows the right-hand letters: with
    // t = S, b = 1, c = 64 and d = 32 this gives [S, 1, 32]. A time letter missing on the right is
    // summed away and rejected.
    Result<void> einsum(const onnx::NodeProto& n) {
        std::string eq;
        for (char c : attribute_string(n, "equation", ""))
            if (c != ' ') eq += c;
        auto arrow = eq.find("->");
        if (arrow == std::string::npos || eq.find("...") != std::string::npos)
            return Error("only explicit einsum equations without ellipsis are supported");
        std::vector<std::string> terms;
        std::string lhs = eq.substr(0, arrow), rhs = eq.substr(arrow + 2);
        size_t pos = 0;
        while (true) {
            auto comma = lhs.find(',', pos);
            terms.push_back(lhs.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        if (static_cast<int>(terms.size()) != n.input_size()) return Error("einsum terms do not match the inputs");
        std::map<char, Dim> letters;
        for (size_t i = 0; i < terms.size(); ++i) {
            const TensorInfo* t = input(n, static_cast<int>(i));
            if (!t || !t->shape || t->shape->size() != terms[i].size()) return Error("einsum input shape not known");
            for (size_t k = 0; k < terms[i].size(); ++k) {
                const Dim& d = (*t->shape)[k];
                auto [it, fresh] = letters.emplace(terms[i][k], d);
                if (!fresh) {
                    auto m = broadcast_dim(it->second, d);
                    if (!m.ok()) return std::move(m).error();
                    it->second = *m;
                }
            }
        }
        Shape s;
        for (char c : rhs) {
            auto it = letters.find(c);
            if (it == letters.end()) return Error("einsum output letter without input");
            s.push_back(it->second);
        }
        for (const auto& [c, d] : letters)
            if (d.is_time() && rhs.find(c) == std::string::npos) return Error("sums over the time axis");
        set(n, 0, with_shape(s));
        return ok();
    }

    // Time may only be a spatial axis. The channel count comes from weight axis 0, or axis 1 times
    // group for ConvTranspose.
    Result<void> conv(const onnx::NodeProto& n, bool transposed) {
        const TensorInfo* x = input(n, 0);
        const TensorInfo* w = input(n, 1);
        if (!x || !x->shape || x->shape->size() < 3) return Error("the shape of the input is not known");
        const Shape& in = *x->shape;
        const size_t spatial = in.size() - 2;
        if (in[0].is_time() || in[1].is_time()) return Error("the time axis is a batch or channel axis");
        if (attribute_string(n, "auto_pad", "NOTSET") != "NOTSET") return Error("automatic padding is not supported");
        std::vector<int64_t> kernel;
        if (auto k = attribute_ints(n, "kernel_shape"))
            kernel = *k;
        else if (w && w->shape && w->shape->size() == in.size()) {
            for (size_t i = 2; i < w->shape->size(); ++i) {
                if (!(*w->shape)[i].is_known()) return Error("kernel size not known");
                kernel.push_back((*w->shape)[i].value);
            }
        } else {
            return Error("kernel size not known");
        }
        // Missing attributes take the ONNX defaults: strides and dilations 1, pads and output
        // padding 0.
        auto strides = attribute_ints(n, "strides").value_or(std::vector<int64_t>(spatial, 1));
        auto dil = attribute_ints(n, "dilations").value_or(std::vector<int64_t>(spatial, 1));
        auto pads = attribute_ints(n, "pads").value_or(std::vector<int64_t>(2 * spatial, 0));
        auto outpad = attribute_ints(n, "output_padding").value_or(std::vector<int64_t>(spatial, 0));
        if (kernel.size() != spatial || strides.size() != spatial || dil.size() != spatial ||
            pads.size() != 2 * spatial || outpad.size() != spatial)
            return Error("attributes of the wrong length");
        // The batch size carries over; channels stay unknown unless the weight's shape gives them.
        Shape s{in[0], Dim::unknown()};
        if (w && w->shape && w->shape->size() >= 2) {
            const Dim& oc = transposed ? (*w->shape)[1] : (*w->shape)[0];
            if (oc.is_known()) s[1] = transposed ? Dim::known(oc.value * attribute_int(n, "group", 1)) : oc;
        }
        for (size_t i = 0; i < spatial; ++i) {
            const Dim& d = in[2 + i];
            // Span of the dilated kernel: kernel 3 with dilation 2 spans 5 input positions.
            const int64_t extent = dil[i] * (kernel[i] - 1) + 1;
            // On the time axis the convolution may not pad or stride; its past context comes only
            // from the preceding Pad's history. A transposed convolution must span a single frame
            // in time.
            if (d.is_time()) {
                if (strides[i] != 1) return Error("strides along the time axis");
                if (pads[i] != 0 || pads[spatial + i] != 0) return Error("the convolution pads the time axis itself");
                if (transposed) {
                    if (extent != 1 || outpad[i] != 0) return Error("transposed convolution along the time axis");
                    s.push_back(d);
                    continue;
                }
                // The history must equal extent - 1 exactly: kernel 3 with dilation 1 needs input
                // S+2 and yields S, while S+1 or S+3 are errors.
                const int64_t rest = d.value - (extent - 1);
                if (rest != 0)
                    return Error(rest < 0 ? "the convolution spans past frames it was given no history for"
                                          : "more history than the convolution consumes");
                s.push_back(Dim::time());
            } else if (d.is_known()) {
                // Standard ONNX output sizes; input 32, kernel 3, pads 1 and 1, stride 2 gives (32
                // + 2 - 3) / 2 + 1 = 16.
                int64_t o = transposed ? strides[i] * (d.value - 1) + outpad[i] + extent - pads[i] - pads[spatial + i]
                                       : (d.value + pads[i] + pads[spatial + i] - extent) / strides[i] + 1;
                s.push_back(Dim::known(o));
            } else {
                s.push_back(Dim::unknown());
            }
        }
        set(n, 0, with_shape(s));
        return ok();
    }

    // Pad amounts come from the attribute or a constant second input, ordered as all begins, then
    // all ends. The pad value comes from the value attribute or a constant scalar third input.
    Result<void> pad(const onnx::NodeProto& n, int index) {
        const TensorInfo* x = input(n, 0);
        if (!x || !x->shape) return Error("the shape of the input is not known");
        const Shape& in = *x->shape;
        if (attribute_string(n, "mode", "constant") != "constant") return Error("only constant padding is supported");
        std::optional<std::vector<int64_t>> pads = attribute_ints(n, "pads");
        if (!pads) pads = const_ints(n, 1);
        if (!pads) return Error("pad amounts are not constant");
        if (pads->size() != 2 * in.size()) return Error("pad amounts of the wrong length");
        double value = 0.0;
        if (const auto* a = find_attribute(n, "value")) value = a->f();
        if (n.input_size() >= 3 && !n.input(2).empty()) {
            const TensorInfo* v = input(n, 2);
            if (!v || !v->floats || v->floats->size() != 1) return Error("pad value is not a constant scalar");
            value = (*v->floats)[0];
        }
        Shape s = in;
        std::optional<TimePad> tp;
        for (size_t i = 0; i < in.size(); ++i) {
            const int64_t b = (*pads)[i], e = (*pads)[in.size() + i];
            if (b < 0 || e < 0) return Error("negative padding");
            // Time may only be padded before the present and with zeros, and the output time axis
            // carries the frame count: S padded by 2 becomes S+2.
            if (in[i].is_time()) {
                if (e > 0) return Error("pads the time axis after the present, which would delay the stream");
                if (b > 0) {
                    if (value != 0.0) return Error("time-axis padding with a value other than zero");
                    tp = TimePad{index, static_cast<int>(i), b, *pads, in};
                    s[i] = Dim::time(b);
                }
            } else if (in[i].is_known()) {
                s[i] = Dim::known(in[i].value + b + e);
            } else if (b + e != 0) {
                s[i] = Dim::unknown();
            }
        }
        // Recording the history needs every other size known, so the history state can have a
        // fixed shape.
        if (tp) {
            for (size_t i = 0; i < in.size(); ++i)
                if (!in[i].is_known() && !in[i].is_time()) return Error("history of a tensor whose size is not known");
            out_.pads.push_back(*tp);
        }
        set(n, 0, with_shape(s));
        return ok();
    }

    // Y is [seq, dirs, batch, hidden] in layout 0 and Y_h is [dirs, batch, hidden]; both are set
    // whether or not the sequence axis is time.
    Result<void> gru(const onnx::NodeProto& n, int index) {
        const TensorInfo* x = input(n, 0);
        if (!x || !x->shape || x->shape->size() != 3) return Error("the shape of the input is not known");
        const Shape& in = *x->shape;
        const int64_t layout = attribute_int(n, "layout", 0);
        // Layout 0 is [seq, batch, input]; layout 1 is [batch, seq, input].
        const Dim seq = layout == 0 ? in[0] : in[1];
        const Dim batch = layout == 0 ? in[1] : in[0];
        const int64_t hidden = attribute_int(n, "hidden_size", 0);
        const std::string dir = attribute_string(n, "direction", "forward");
        const int64_t dirs = dir == "bidirectional" ? 2 : 1;
        if (batch.is_time() || in[2].is_time()) return Error("the time axis is not the sequence axis");
        Shape y = layout == 0 ? Shape{seq, Dim::known(dirs), batch, Dim::known(hidden)}
                              : Shape{batch, seq, Dim::known(dirs), Dim::known(hidden)};
        Shape yh = layout == 0 ? Shape{Dim::known(dirs), batch, Dim::known(hidden)}
                               : Shape{batch, Dim::known(dirs), Dim::known(hidden)};
        // A GRU over time must run forward in layout 0, with no sequence lengths and a known
        // batch. It is recorded with the state shape [dirs, batch, hidden]; batch 1 and
        // hidden_size 64 give [1, 1, 64].
        if (seq.is_time()) {
            if (layout != 0) return Error("only the sequence-first layout is supported");
            if (dir != "forward") return Error("a recurrence that runs backwards in time cannot stream");
            if (n.input_size() >= 5 && !n.input(4).empty()) return Error("sequence lengths are not supported");
            if (!batch.is_known() || hidden <= 0) return Error("the state size is not known");
            out_.recurrences.push_back({index, {dirs, batch.value, hidden}});
        }
        set(n, 0, with_shape(y));
        set(n, 1, with_shape(yh));
        return ok();
    }
};

}  // namespace

Result<TimeAnalysis> analyse_time(const onnx::GraphProto& graph) { return Analyser(graph).run(); }

}  // namespace tavelin::streaming
