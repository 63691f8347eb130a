/*
 * Picks the concrete decoder class behind the common interface, so callers need none of the codec
 * headers. MP2 and MP3 share one class, and a type without a case of its own falls to the default
 * and gives a null pointer.
 */
#include "codecs/audio_decoder_factory.h"

#include "codecs/compressed_pcm/compressed_pcm_decoder.h"
#include "codecs/g726/g726_decoder.h"
#include "codecs/mpeg/audio_decoder_sync_mpeg1.h"
#include "codecs/opus/audio_decoder_sync_opus.h"

namespace media {

std::shared_ptr<IAudioStreamDecoderSync> CreateAudioStreamDecoderSync(AudioCodecType type)
{
    switch (type) {
    case AudioCodecType::MP2:
    case AudioCodecType::MP3:
        return std::make_shared<AudioDecoderSyncMpeg1>();
    case AudioCodecType::OPUS:
        return std::make_shared<AudioDecoderSyncOpus>();
    case AudioCodecType::CompressedPCM:
        return std::make_shared<AudioDecoderSyncCompressedPcm>();
    case AudioCodecType::G726:
        return std::make_shared<AudioDecoderSyncG726>();
    default:
        return nullptr;
    }
}

}  // namespace media
