// src/dsp/analysis/io_rate_meter.h
#pragma once

#include <cstdint>
#include <vector>

namespace dsp {

// Measures input frames per output frame over a sliding window counted in output frames, made of
// chunks that open with an output event and close once they hold input and enough output.
// Call Init before anything else; the owner serialises all calls.
class IoRateMeter
{
public:
    struct Item
    {
        std::uint32_t in = 0;
        std::uint32_t out = 0;
    };

    // A chunk of 0 with a window is taken as 1.
    void Init(unsigned long sampleRate, unsigned long windowFrames, unsigned long chunkFrames);
    void Clear();
    // Always false: input never completes a chunk.
    bool OnIn(unsigned int frames);
    // True when a chunk closed, that is when GetRate may have changed.
    bool OnOut(unsigned int frames);
    // 1.0 until a chunk has closed.
    double GetRate() const;

private:
    std::vector<Item> _ring;
    std::uint64_t _ringSize = 0;
    std::uint64_t _head = 0;
    std::uint64_t _count = 0;
    std::uint64_t _totalIn = 0;
    std::uint64_t _totalOut = 0;
    std::uint64_t _sampleRate = 0;
    std::uint64_t _windowFrames = 0;
    std::uint64_t _chunkFrames = 0;
    Item _open;

    void _DropOldest();
};

}  // namespace dsp
