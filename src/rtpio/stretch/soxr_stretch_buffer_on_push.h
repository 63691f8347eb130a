// src/rtpio/stretch/soxr_stretch_buffer_on_push.h
#pragma once

#include "rtpio/stretch/soxr_stretch_buffer.h"

#include <vector>

namespace Media {

// The soxr stretch buffer that resamples on the pushing thread and stores resampled frames; a pull
// only copies out of the ring.
class SoxrStretchBufferOnPush : public SoxrStretchBuffer
{
public:
    SoxrStretchBufferOnPush(metrics::Registry& registry, const metrics::Labels& labels, std::wstring name);
    ~SoxrStretchBufferOnPush() override;

protected:
    bool PushDataInternal(const float* samples, const media::SampleCounter& frames) override;
    bool PushDataInternal(const StretchBufProducer& producer, const media::SampleCounter& frames) override;
    bool PullDataInternal(float* samples, const media::SampleCounter& frames) override;

private:
    std::vector<float> _producerScratch;
    std::vector<float> _outputScratch;
};

}  // namespace Media
