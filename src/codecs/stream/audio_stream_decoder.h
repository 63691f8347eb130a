#pragma once

#include "media/elements/media_iface.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/audio_format.h"

#include <memory>

namespace media {

// A chain element that decodes one compressed audio stream from its source into PCM blocks of a fixed
// frame count. Buffers of other streams pass through unchanged. The PCM layout is negotiated through
// SuggestAudioFormat before the first block; the block size through SuggestAudioBufferSampleSize. Not
// thread-safe: its owner configures it and pulls it from one thread at a time.
class IAudioStreamDecoder : public IMediaProcessor
{
public:
    operator IAudioStreamDecoder*() override { return this; }

    // The decoder takes the stream's format from the first buffer of its stream, so the format given here
    // is not needed; always true.
    virtual bool SetupAudioDecoder(std::shared_ptr<const AudioFormat> format) = 0;
};

// A decoder for "MP2" and "MP3" (either type gives the same decoder, which finds the layer in the
// stream); empty for every other type.
std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType type);

}  // namespace media
