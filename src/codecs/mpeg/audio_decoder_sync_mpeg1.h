#pragma once

#include "media/codec/audio_decoder_sync.h"

namespace media {

// The frame decoder of MP2 and MP3: it exists so that those formats get an object, and decodes nothing.
class AudioDecoderSyncMpeg1 final : public IAudioStreamDecoderSync
{
public:
    void ClearProcessingState() override {}
    bool Setup(const AudioFormat&) override { return true; }
    void Reset() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override { return nullptr; }
    uint64_t GetNumEncodedSamples(const uint8_t*, uint64_t) const override { return 0; }
    uint32_t GetNumEncodedChannels(const uint8_t*, uint64_t) const override { return 0; }
    uint32_t GetNumSamplesPerFrame() const override { return 0; }
    uint64_t Decode(const std::shared_ptr<AlignedMemoryBuffer>&, AudioBuffer&, const SampleCounter&) override
    {
        return 0;
    }
};

}  // namespace media
