// src/rtpio/stretch/soxr_stretch_buffer_on_pull.h
#pragma once

#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "rtpio/stretch/swap_audio_buffer.h"

#include <vector>

namespace Media {

// The soxr stretch buffer that stores pushed frames untouched in a swap buffer; each pull takes
// everything pushed since the previous one, resamples it on the pulling thread and appends it to the
// ring before copying out.
class SoxrStretchBufferOnPull : public SoxrStretchBuffer
{
public:
    SoxrStretchBufferOnPull(metrics::Registry& registry, const metrics::Labels& labels, std::wstring name);
    ~SoxrStretchBufferOnPull() override;

protected:
    bool PushDataInternal(const float* samples, const media::SampleCounter& frames) override;
    bool PushDataInternal(const StretchBufProducer& producer, const media::SampleCounter& frames) override;
    bool PullDataInternal(float* samples, const media::SampleCounter& frames) override;

    // The common head of both pushes, under the mutex: true when the push must stop, with ok its result.
    bool _BeforePushData(unsigned long frames, bool* ok);
    // A push the swap buffer refused or cut, under the mutex.
    void _OnPushError();

private:
    SwapAudioBuffer _swap;
    std::vector<float> _outputScratch;
};

}  // namespace Media
