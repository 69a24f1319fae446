// Runs a streaming model (see streaming_model.hpp) in ONNX Runtime, one frame per call. Input and
// output tensors live in fixed buffers made once; the state buffers are swapped between calls,
// so a call neither allocates nor copies states.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "streaming/streaming_model.hpp"
#include "tavelin/error.hpp"

namespace tavelin::streaming {

// Intra-op threads of sessions created from now on (1 unless changed; for benchmarks).
void set_intra_op_threads(int threads);
int intra_op_threads();

class StreamingSession {
public:
    // Builds the session, runs one warm-up frame to learn the output shapes, then zeroes the states.
    static Result<std::unique_ptr<StreamingSession>> create(const StreamingModel& model);
    ~StreamingSession();
    StreamingSession(const StreamingSession&) = delete;
    StreamingSession& operator=(const StreamingSession&) = delete;

    size_t input_count() const;
    std::span<float> input(size_t i);  // one frame: the time axis has length 1
    std::span<const int64_t> input_shape(size_t i) const;
    size_t output_count() const;
    std::span<const float> output(size_t i) const;  // valid until the next run()
    std::span<const int64_t> output_shape(size_t i) const;

    // One frame: reads the inputs and the current states, writes the outputs and the next states.
    Result<void> run();
    // Back to the start of a stream: all states zero.
    void reset();

private:
    struct Impl;
    explicit StreamingSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavelin::streaming
