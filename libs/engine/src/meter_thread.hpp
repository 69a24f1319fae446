// LoudnessMeter's reading, measured on threads of its own so that measuring overlaps decoding,
// filtering and the temporary file's writes: the gated loudness on one worker, the true peak on
// several that take turns block by block. The reading is exactly the one a LoudnessMeter fed the
// same samples in the same order gives.
#pragma once

#include <memory>
#include <span>

#include "loudness.hpp"
#include "tavelin/error.hpp"

namespace tavelin {

class MeterThread {
public:
    // Skipped leaves out the true peak, the most costly part, where only the loudness is used; the
    // reading's true peak is then NaN.
    enum class TruePeak { Measured, Skipped };

    // Creates the meters and starts the workers; when no thread can be started, `add` measures on
    // the caller's thread.
    static Result<MeterThread> start(TruePeak true_peak = TruePeak::Measured);
    MeterThread(MeterThread&&) noexcept;
    MeterThread& operator=(MeterThread&&) noexcept;
    // Stops and joins the workers, dropping what they have not measured yet (a cancelled or
    // failed run).
    ~MeterThread();

    // Hands a copy of `samples` to the workers; waits only while every buffer is in use. An error
    // a meter reported for an earlier block is returned here, and nothing more is measured.
    Result<void> add(std::span<const float> samples);
    // Waits until every block is measured, joins the workers and reads the meters.
    Result<LoudnessReading> finish();

    struct Shared;

private:
    MeterThread();
    std::unique_ptr<Shared> shared_;
};

}  // namespace tavelin
