/*
 * Windowing keeps the unconsumed stream in pending_, whose first sample sits at stream position
 * base_. push appends input and runs every window that fits; run_window processes the window at
 * next_start_, emits its share, then drops samples before the next window's start. finish
 * zero-pads the stream so the last window whose emitted range reaches total_ exists, then runs
 * windows until that end is covered.
 */
#include "windowing.hpp"

#include <algorithm>
#include <string>

namespace tavelin {

Windowing::EmitFn Windowing::append_to(std::vector<float>& out) {
    return [&out](uint64_t, uint64_t, uint64_t, std::span<const float> part) {
        out.insert(out.end(), part.begin(), part.end());
    };
}

void Windowing::clear() {
    std::vector<float>().swap(pending_);
    base_ = next_start_ = emitted_ = total_ = 0;
}

Result<uint64_t> Windowing::run_window(const ProcessFn& process, const EmitFn& emit, bool at_end) {
    const uint64_t start = next_start_;
    const auto offset = static_cast<size_t>(start - base_);
    auto result = process(std::span<const float>(pending_.data() + offset, kWindow));
    if (!result) return std::move(result).error();
    const std::vector<float>& y = *result;
    if (y.size() != kWindow) {
        return Error("a window gave " + std::to_string(y.size()) + " samples instead of " + std::to_string(kWindow));
    }

    // Consecutive windows meet exactly: the window at 0 emits [0, 168000) and the one at 144000
    // emits [max(168000, 168000), 312000).
    const uint64_t from = start == 0 ? 0 : std::max(start + kEmitStart, emitted_);
    uint64_t to = start + kEmitEnd;
    // At the end the range is cut to the input length but never made to end before `from`, so it
    // may be empty.
    if (at_end) to = std::min(std::max(total_, from), to);
    emit(start, from, to, std::span<const float>(y.data() + (from - start), static_cast<size_t>(to - from)));

    emitted_ = start + kEmitEnd;
    next_start_ = start + kHop;
    // Only samples before the next start are dropped; the 48,000-sample overlap stays for the next
    // window.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(next_start_ - base_));
    base_ = next_start_;
    return start + kEmitEnd;
}

Result<void> Windowing::push(std::span<const float> in, const ProcessFn& process, const EmitFn& emit) {
    pending_.insert(pending_.end(), in.begin(), in.end());
    total_ += in.size();
    while (base_ + pending_.size() >= next_start_ + kWindow) {
        auto r = run_window(process, emit, false);
        if (!r) return std::move(r).error();
    }
    return ok();
}

Result<void> Windowing::finish(const ProcessFn& process, const EmitFn& emit) {
    if (total_ == 0) return ok();
    const uint64_t beyond = total_ > kEmitEnd ? total_ - kEmitEnd : 0;
    // last is the first hop multiple at or after total - kEmitEnd, the first window whose emitted
    // part reaches total_. Example: total 200000 gives beyond 32000 and last 144000, padding to
    // 336000; the window at 0 emits up to 168000, then the one at 144000 emits [168000, 200000).
    const uint64_t last = kHop * ((beyond + kHop - 1) / kHop);
    if (base_ + pending_.size() < last + kWindow) pending_.resize(static_cast<size_t>(last + kWindow - base_), 0.0f);
    while (base_ + pending_.size() >= next_start_ + kWindow) {
        auto end = run_window(process, emit, true);
        if (!end) return std::move(end).error();
        // Stops once the emitted end covers the input.
        if (*end >= total_) break;
    }
    return ok();
}

}  // namespace tavelin
