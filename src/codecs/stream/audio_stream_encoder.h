#pragma once

#include "media/elements/media_iface.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/audio_format.h"

#include <memory>

namespace media {

// A chain element that encodes one PCM stream from its source into blocks of a compressed format. The
// PCM type its source delivers is announced through SuggestAudioFormat before SetupAudioEncoder. At the
// source's first empty buffer (the end of its stream) the codec is flushed and what it held comes out as
// one more block. Buffers of other streams pass through unchanged. Not thread-safe: its owner configures
// it and pulls it from one thread at a time.
class IAudioStreamEncoder : public IMediaProcessor
{
public:
    operator IAudioStreamEncoder*() override { return this; }

    // Sets the codec up for the compressed format; false when it cannot encode it.
    virtual bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> format) = 0;
    // The format given to the last successful SetupAudioEncoder; empty when not set up.
    virtual std::shared_ptr<const AudioFormat> QueryEncoderAudioFormat() = 0;
};

// An encoder for "MP2" and "MP3" (the layer follows the format given to SetupAudioEncoder); empty for
// every other type.
std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType type);

}  // namespace media
