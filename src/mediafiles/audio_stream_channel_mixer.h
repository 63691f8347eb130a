#pragma once

#include "media/elements/media_iface.h"

#include <cstdint>
#include <memory>

namespace media {

enum class ChannelMixerType : uint32_t
{
    Standard = 1,
};

// A chain element that changes the channel count of one audio stream at an unchanged rate and position.
// Its rules are fixed and chosen from the configured counts: the mean of all channels for mono output,
// a copy of a mono input into every output channel, a fold-down of six channels to two (front channels
// plus 0.707 times the mean of channels 2 to 4), the first channels otherwise, with silent extra output
// channels. The arithmetic runs in a float work type and the result is converted to the suggested output
// type; planar and most-significant-byte-first types are refused. A buffer that does not carry the
// configured input channel count comes out as silence of its frame count. Buffers of other streams,
// with a cleared stream id or without audio pass through unchanged. Not thread-safe: one consumer drives
// it.
class IAudioStreamChannelMixer : public IMediaProcessor
{
public:
    operator IAudioStreamChannelMixer*() override { return this; }

    // A zero value keeps the stored one; the rate and the input count may still come from the first
    // buffer. True when the output channel count is known afterwards.
    virtual bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) = 0;
};

// A mixer in its initial state for Standard; empty for every other type.
std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type);

}  // namespace media
