// src/dsp/analysis/buffer_meter.cpp
#include "dsp/analysis/buffer_meter.h"

namespace dsp {
namespace {

constexpr std::uint64_t kAverageCapacity = 10000;
constexpr std::uint64_t kMedianSlots = 10;

}  // namespace

void BufferMeter::Init(std::uint64_t sampleRate)
{
    _period = sampleRate;
    _framesSinceStep = 0;
    _frameTotal = 0;
    // Deviations are added with weight 1, so the window counts entries, not frames: at 48000 the
    // capacity of 10000 entries is the limit reached first.
    _average.Init(kAverageCapacity, sampleRate ? sampleRate : kAverageCapacity);
    _median.Resize(kMedianSlots);
    _median.Fill(0.0);
}

void BufferMeter::Reset()
{
    _average.Clear();
    _framesSinceStep = 0;
    _frameTotal = 0;
    _median.Fill(0.0);
}

void BufferMeter::AddDeviation(std::int32_t deviation, std::uint64_t frames)
{
    _frameTotal += frames;
    _average.Add(deviation, 1);
    _framesSinceStep += frames;
    if (_framesSinceStep > _period) {
        _median.AddValue(_average.GetAverage());
        // Subtracting instead of zeroing carries the excess over: at 48000, a count of 48100
        // leaves 100.
        _framesSinceStep -= _period;
    }
}

}  // namespace dsp
