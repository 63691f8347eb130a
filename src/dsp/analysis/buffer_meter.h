// src/dsp/analysis/buffer_meter.h
#pragma once

#include "dsp/analysis/average_filter.h"
#include "dsp/analysis/median_filter.h"

#include <cstdint>

namespace dsp {

// Measures how far a buffer's fill level sits from its target while ignoring jitter and bursts: every
// deviation goes into a long running average, and once per second of frames that average goes into a
// ten-slot median. Unusable until Init; the owner serialises every call.
class BufferMeter
{
public:
    void Init(std::uint64_t sampleRate);
    // Back to the state right after Init.
    void Reset();
    // deviation: fill level minus target in frames; frames: the frames of the step that measured it.
    void AddDeviation(std::int32_t deviation, std::uint64_t frames);

    // The median of the last ten one-second averages (zeros until ten have passed).
    double GetMedian() const { return _median.GetMedian(); }
    double GetAverage() const { return _average.GetAverage(); }
    std::uint64_t GetFrameTotal() const { return _frameTotal; }

private:
    AverageFilter<long> _average;
    MedianFilter<double> _median;
    std::uint64_t _period = 0;
    std::uint64_t _framesSinceStep = 0;
    std::uint64_t _frameTotal = 0;
};

}  // namespace dsp
