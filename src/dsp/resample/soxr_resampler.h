// src/dsp/resample/soxr_resampler.h
#pragma once

#include "dsp/resample/direct_resampler.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct soxr;

namespace dsp {

// The direct resampler over libsoxr: interleaved floats at a live ratio in variable-rate mode.
// Process and SetIoRatio do nothing useful before a successful Start.
class AudioResamplerSoxr final : public IAudioResamplerDirect
{
public:
    AudioResamplerSoxr() = default;
    AudioResamplerSoxr(const AudioResamplerSoxr&) = delete;
    AudioResamplerSoxr& operator=(const AudioResamplerSoxr&) = delete;
    ~AudioResamplerSoxr() override;

    // quality is the soxr recipe, at most 7 (very high); the stretch buffers use 0 (quick).
    bool Start(double inputRate, double outputRate, unsigned long channels, bool variableRate,
               unsigned long quality) override;
    bool Process(const float* in, unsigned long inputFrames, unsigned long* inputFramesUsed, float* out,
                 unsigned long outputFrames, unsigned long* outputFramesMade) override;
    void SetIoRatio(double ratio, unsigned long transitionFrames) override;
    void Clear() override;

private:
    soxr* _soxr = nullptr;
};

// A PCM resampler with its own output store, read, peeked and dropped by whole frames.
class IAudioResampler
{
public:
    virtual ~IAudioResampler() = default;

    virtual void Reset() = 0;
    // 16- or 32-bit integer, 32- or 64-bit float, interleaved; anything else is refused and the
    // side falls back to 32-bit interleaved integer.
    virtual bool SetPcmInFormat(unsigned rate, unsigned channels, unsigned bits, bool isFloat,
                                bool isPlanar) = 0;
    virtual bool SetPcmOutFormat(unsigned rate, unsigned channels, unsigned bits, bool isFloat,
                                 bool isPlanar) = 0;
    virtual bool Start(unsigned long primingZeroFrames, bool variableRate, double ratioBound) = 0;
    // The resampler's delay in output frames, measured at Start.
    virtual double GetDelay() = 0;
    virtual bool Put(const void* data, unsigned long frames) = 0;
    virtual void PutZeros(unsigned long frames) = 0;
    // Marks the end of input and collects everything soxr still holds.
    virtual bool Flush() = 0;
    virtual unsigned long GetAvailableOutputSamples() const = 0;
    virtual bool Get(unsigned char* destination, unsigned long frames) = 0;
    // The oldest buffered bytes, valid until the next call that changes the store; null when fewer
    // frames are buffered.
    virtual const unsigned char* GetPtrToOutSamples(unsigned long frames) = 0;
    virtual bool DropSamples(unsigned long frames) = 0;
    virtual void Clear() = 0;
    // Takes effect only in variable-rate mode; false for a ratio that is not a positive number.
    virtual bool SetIoRatio(double ratio, unsigned long transitionFrames) = 0;
};

std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX();

}  // namespace dsp
