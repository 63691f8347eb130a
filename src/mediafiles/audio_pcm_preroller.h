#pragma once

#include "media/elements/media_iface.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace media {

// The target value that lets every buffer through.
inline constexpr SampleCounter kNoPrerollTarget = std::numeric_limits<SampleCounter>::min();

// A chain element that discards the audio of its stream before a target frame, cutting the buffer that
// holds the target so that it starts there, and hands on everything else unchanged. The target is a
// frame count at the rate of the pulled buffers: the caller converts positions of another rate. Not
// thread-safe: one consumer drives it.
class IAudioPcmPrerollProcessor : public IMediaProcessor
{
public:
    // Clears the processing state, then sets the first frame to deliver.
    virtual void ResetPreroll(SampleCounter target) = 0;
};

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor();

}  // namespace media
