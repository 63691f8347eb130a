#pragma once

#include "media/buffers/audio_buffer.h"

#include <vector>

namespace Network {

// The channels of a PCM buffer as planar 32-bit float arrays: the buffer's own memory when it is planar
// float already, else a converted copy that lives as long as this object.
class PlanarFloatChannels
{
public:
    // No arrays for a buffer that is not valid PCM or holds no frames.
    explicit PlanarFloatChannels(const media::AudioBuffer& buffer);
    PlanarFloatChannels(const PlanarFloatChannels&) = delete;
    PlanarFloatChannels& operator=(const PlanarFloatChannels&) = delete;

    // One array per channel, each Frames() long; empty when there are none.
    const std::vector<float*>& Pointers() const { return _pointers; }
    media::SampleCounter Frames() const { return _frames; }

private:
    media::AudioBufferPtr _converted;
    std::vector<float*> _pointers;
    media::SampleCounter _frames = 0;
};

}  // namespace Network
