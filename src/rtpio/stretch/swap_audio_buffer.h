// src/rtpio/stretch/swap_audio_buffer.h
#pragma once

#include "media/media_position.h"
#include "media/stretch/stretch_buffer.h"

#include <cstdint>
#include <vector>

namespace Media {

// A double buffer of interleaved 32-bit float frames: pushes append to the current half, a pull takes
// the whole current half and makes the other one current. It has no lock: the owner calls everything
// under its own mutex and may read a taken half outside it until its next Pull. Steady state allocates
// nothing; unusable until Init.
class SwapAudioBuffer
{
public:
    SwapAudioBuffer() = default;
    SwapAudioBuffer(const SwapAudioBuffer&) = delete;
    SwapAudioBuffer& operator=(const SwapAudioBuffer&) = delete;
    virtual ~SwapAudioBuffer() = default;

    // A capacity of 0 frames means unlimited. Forgets what both halves hold.
    void Init(unsigned long channels, const media::SampleCounter& frames);
    // Empties both halves.
    void Clear();
    // False when the frames did not all fit under the capacity: the first part was stored, or nothing
    // when the half was already full.
    bool Push(const float* samples, unsigned long frames);
    // The same, with the producer writing the frames in one piece.
    bool Push(const StretchBufProducer& producer, unsigned long frames);
    // Takes every frame pushed since the previous Pull; null with 0 frames before Init.
    float* Pull(unsigned long* frames);
    // Frames in the current half.
    unsigned long CurrentSmplSize() const;
    // In floats (channels x frames); 0 means unlimited.
    std::uint64_t GetCapacity() const { return _capacity; }
    std::uint64_t GetFrameCapacity() const { return _frameCapacity; }

private:
    // Reserves room for frames frames in the current half; frames becomes what was granted, ok false
    // when that is less than asked.
    float* _Allocate(unsigned long* frames, bool* ok);

    std::vector<float> _halves[2];
    std::uint64_t _filled[2] = {0, 0};
    unsigned _current = 0;
    std::uint64_t _frameCapacity = 0;
    std::uint64_t _capacity = 0;
    std::uint64_t _channels = 0;
};

}  // namespace Media
