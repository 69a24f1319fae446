// Follows the time axis ("S") through a network, node by node, and finds the places that carry
// memory from one frame to the next: time-axis padding in front of a convolution and recurrent
// layers. Small integer tensors (shape arithmetic, pad amounts) are evaluated on the way, which
// folds the constant pad chains. Anything that mixes frames in a way a frame-by-frame run could
// not reproduce is an error, so a network is either converted faithfully or refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tavelin/error.hpp"

namespace tavelin::streaming {

struct Dim {
    enum class Kind { Known, Time, Unknown };
    Kind kind = Kind::Unknown;
    // Known: the size. Time: frames held beyond the S frames of the call (history), 0 for S itself.
    int64_t value = 0;

    static Dim known(int64_t v) { return {Kind::Known, v}; }
    static Dim time(int64_t extra = 0) { return {Kind::Time, extra}; }
    static Dim unknown() { return {Kind::Unknown, 0}; }
    bool is_known() const { return kind == Kind::Known; }
    bool is_time() const { return kind == Kind::Time; }
    bool operator==(const Dim&) const = default;
};

using Shape = std::vector<Dim>;

struct TensorInfo {
    std::optional<Shape> shape;                 // nullopt: rank not known
    std::optional<std::vector<Dim>> ints;       // flat elements of a small integer tensor
    std::optional<std::vector<double>> floats;  // flat elements of a small float constant
};

// A Pad whose time axis gets `before` frames of history.
struct TimePad {
    int node = 0;
    int axis = 0;
    int64_t before = 0;
    std::vector<int64_t> pads;  // all pads of the node, begins then ends
    Shape input_shape;
};

// A recurrent layer running along the time axis; its hidden state is [directions, batch, hidden].
struct TimeRecurrence {
    int node = 0;
    std::vector<int64_t> state_shape;
};

struct TimeAnalysis {
    std::map<std::string, TensorInfo> tensors;
    std::vector<TimePad> pads;
    std::vector<TimeRecurrence> recurrences;
};

// `graph` must have its inputs' shapes fixed, with the time axis as the symbolic dimension "S".
Result<TimeAnalysis> analyse_time(const onnx::GraphProto& graph);

}  // namespace tavelin::streaming
