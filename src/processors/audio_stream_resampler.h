#pragma once

#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"

#include <cstdint>
#include <memory>

namespace media {

// A chain element that changes the sample rate of one audio stream and hands out blocks of a fixed
// frame count at the output rate, pulling as many source blocks as that takes. Blocks of other streams
// pass through unchanged. Not thread-safe: its owner configures it and pulls it from one thread at a
// time.
class IAudioStreamResampler : public IMediaProcessor
{
public:
    operator IAudioStreamResampler*() override { return this; }

    // False, and nothing changes, when any value is 0. The engine is configured at the next pull.
    virtual bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) = 0;
    // Tells the element that its source has ended (a file played to its end): the frames the engine
    // still holds come out at the next pulls, the last block shorter than the others, and the engine
    // then starts afresh. False when nothing reached the engine since it last started. Never called for
    // a live source, whose empty pulls are only gaps.
    virtual bool FinishStream() = 0;
};

// A resampler in its reset state, working on interleaved 32-bit float once a format is suggested.
std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler();

}  // namespace media
