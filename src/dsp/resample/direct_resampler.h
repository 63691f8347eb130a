// src/dsp/resample/direct_resampler.h
#pragma once

#include <cstdint>
#include <memory>

namespace dsp {

// Resamples interleaved single-precision frames at a live ratio of input frames per output frame
// (2.0 halves the frame rate). Used by one thread at a time; Start must precede Process.
class IAudioResamplerDirect
{
public:
    virtual ~IAudioResamplerDirect() = default;

    virtual bool Start(double inputRate, double outputRate, unsigned long channels, bool variableRate,
                       unsigned long quality) = 0;
    // Consumes up to inputFrames and writes up to outputFrames; stores both counts.
    virtual bool Process(const float* in, unsigned long inputFrames, unsigned long* inputFramesUsed,
                         float* out, unsigned long outputFrames, unsigned long* outputFramesMade) = 0;
    // Changes the ratio at once (transitionFrames 0) or as a linear ramp over that many output frames.
    virtual void SetIoRatio(double ratio, unsigned long transitionFrames) = 0;
    virtual void Clear() = 0;
};

enum class AudioResamplerType : std::int32_t
{
    None = -1,
    Lin = 0,
    Bez2 = 1,
    Bez3 = 2,
    Chb44 = 3,
    Bez3f = 4,
    Bez6 = 5,
    Lg6 = 6,
    Soxr = 7,
};

// Empty for None and any value outside Lin .. Soxr.
std::unique_ptr<IAudioResamplerDirect> CreateAudioResamplerDirect(AudioResamplerType type);
// Older numbering: 1 Bez3, 3 Bez3f, 10 Soxr, anything else Bez6. Never empty.
std::unique_ptr<IAudioResamplerDirect> CreateAudioResamplerDirect(unsigned long legacyType);

}  // namespace dsp
