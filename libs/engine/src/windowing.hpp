// The windowing scheme of the network stages: 4-second windows every 3 seconds, each emitting its
// middle (the first window from its start), joined by hard cuts; the end of the stream is
// zero-padded to a whole window and the output cut at the input length. Windows start at fixed
// stream positions, so the output does not depend on how the input was split into pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

class Windowing {
public:
    static constexpr uint64_t kWindow = 192000;
    static constexpr uint64_t kHop = 144000;
    static constexpr uint64_t kEmitStart = 24000;
    static constexpr uint64_t kEmitEnd = 168000;

    // Processes one window of kWindow samples into kWindow samples.
    using ProcessFn = std::function<Result<std::vector<float>>(std::span<const float> window)>;
    // Receives the window starting at `start` and the stream range [from, to) it emits; `part` is
    // that range of the window's result. At the end of the stream the range may be empty.
    using EmitFn = std::function<void(uint64_t start, uint64_t from, uint64_t to, std::span<const float> part)>;

    // An EmitFn that appends every emitted part to `out`.
    static EmitFn append_to(std::vector<float>& out);

    // Forgets the stream and releases the buffered samples.
    void clear();
    // Appends samples and processes every window that became complete.
    Result<void> push(std::span<const float> in, const ProcessFn& process, const EmitFn& emit);
    // Pads the stream and processes the windows left, so that the emitted ranges reach total().
    Result<void> finish(const ProcessFn& process, const EmitFn& emit);

    uint64_t total() const { return total_; }
    uint64_t next_start() const { return next_start_; }
    uint64_t emitted() const { return emitted_; }
    size_t pending() const { return pending_.size(); }

private:
    // Runs the window at next_start; returns the end of its emitted part.
    Result<uint64_t> run_window(const ProcessFn& process, const EmitFn& emit, bool at_end);

    std::vector<float> pending_;
    uint64_t base_ = 0;
    uint64_t next_start_ = 0;
    uint64_t emitted_ = 0;
    uint64_t total_ = 0;
};

}  // namespace tavelin
