// A LoudnessMeter fed on a thread of its own, so measuring overlaps decoding, filtering and the
// temporary file's writes. The meter sees the same samples in the same order as a direct caller.
#pragma once

#include <memory>
#include <span>

#include "loudness.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

class MeterThread {
public:
    // Starts the worker; when no thread can be started, `add` measures on the caller's thread.
    explicit MeterThread(LoudnessMeter meter);
    MeterThread(MeterThread&&) noexcept;
    MeterThread& operator=(MeterThread&&) noexcept;
    // Stops and joins the worker, dropping what it has not measured yet (a cancelled or failed run).
    ~MeterThread();

    // Hands a copy of `samples` to the worker; waits only while every buffer is in use. An error
    // the meter reported for an earlier block is returned here, and nothing more is measured.
    Result<void> add(std::span<const float> samples);
    // Waits until every block is measured, joins the worker and reads the meter.
    Result<LoudnessReading> finish();

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

}  // namespace tavelin
