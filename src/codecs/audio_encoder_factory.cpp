/*
 * Turns a codec type into a newly made encoder behind the common interface. A type gets an encoder
 * by having a case here; the default branch returns null, so the result has to be tested before
 * use.
 */
#include "codecs/audio_encoder_factory.h"

#include "codecs/compressed_pcm/compressed_pcm_encoder.h"
#include "codecs/g726/g726_encoder.h"
#include "codecs/mpeg/audio_encoder_sync_mpeg1.h"
#include "codecs/opus/audio_encoder_sync_opus.h"

namespace media {

std::shared_ptr<IAudioStreamEncoderSync> CreateAudioStreamEncoderSync(AudioCodecType type)
{
    switch (type) {
    case AudioCodecType::MP2:
    case AudioCodecType::MP3:
        return std::make_shared<AudioEncoderSyncMpeg1>();
    case AudioCodecType::OPUS:
        return std::make_shared<AudioEncoderSyncOpus>();
    case AudioCodecType::CompressedPCM:
        return std::make_shared<AudioEncoderSyncCompressedPcm>();
    case AudioCodecType::G726:
        return std::make_shared<AudioEncoderSyncG726>();
    default:
        return nullptr;
    }
}

}  // namespace media
