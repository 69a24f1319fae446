// Turns an ONNX network that runs over a whole sequence (time axis "S") into one that runs a
// single frame per call and carries its memory as explicit state tensors:
//   - each Pad of p frames before the present on the time axis becomes Concat(history, frame),
//     with a Slice of the last p frames as the next history;
//   - each recurrent layer takes its initial hidden state from a state input and returns its
//     final hidden state as a state output;
//   - the dead constant chains (pad amounts, zero initial states) are removed.
// States start as zeros and are passed from one call's outputs to the next call's inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin::streaming {

constexpr int64_t kTimeDim = -1;  // marks the time axis "S" in a shape

struct InputSpec {
    std::string name;
    std::vector<int64_t> shape;  // kTimeDim for the time axis
};

// A reduction over axis 0 of the first output, keeping the axis (the ERB decoder's mask).
enum class Reduction { None, Max, Mean };

struct NetworkSpec {
    std::vector<InputSpec> inputs;     // names given to the graph's inputs, in order, with their shapes
    std::vector<std::string> outputs;  // names given to the graph's first outputs; later outputs are dropped
    Reduction reduction = Reduction::None;
    int64_t channels = 1;  // Mean divides the sum by this
};

struct StateSpec {
    std::string input;
    std::string output;
    std::vector<int64_t> shape;
};

struct StreamingModel {
    std::string bytes;                 // the rewritten, serialised ONNX model
    std::vector<InputSpec> inputs;     // as given in the NetworkSpec
    std::vector<std::string> outputs;  // final names (the first is the reduction's when one was added)
    std::vector<StateSpec> states;     // graph inputs and outputs after the ones above, in this order
};

Result<StreamingModel> make_streaming(std::span<const uint8_t> onnx_bytes, const NetworkSpec& net_spec);

}  // namespace tavelin::streaming
