#pragma once

#include "media/codec/audio_decoder_sync.h"
#include "media/formats/audio_codec_type.h"

#include <memory>

namespace media {

// A new, not yet set-up frame decoder for the codec type: Opus, compressed PCM, G.726, and the inert one
// of MP2 and MP3; empty for every other type. Keeps no state; any thread may call it.
std::shared_ptr<IAudioStreamDecoderSync> CreateAudioStreamDecoderSync(AudioCodecType type);

}  // namespace media
