#pragma once

#include "media/codec/audio_encoder_sync.h"

namespace media {

// The frame encoder of MP2 and MP3: it exists so that those formats get an object, and encodes nothing.
// Its frame size is empty, so a sender cannot set itself up with it.
class AudioEncoderSyncMpeg1 final : public IAudioStreamEncoderSync
{
public:
    void Reset() override {}
    void ClearProcessingState() override {}
    void Cleanup() override {}
    bool Setup(const AudioFormat&) override { return true; }
    void ResetEncoderState() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override { return nullptr; }
    bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>&, const AudioBuffer&,
                    const SampleCounter&) override
    {
        return true;
    }
    std::optional<SampleCounter> GetFrameSize() const override { return std::nullopt; }
    std::optional<SampleCounter> GetLookAhead() const override { return std::nullopt; }
    SampleCounter Encode(const std::shared_ptr<AlignedMemoryBuffer>&, const AudioBuffer&,
                         const SampleCounter&) override
    {
        return 0;
    }
    int32_t SetBitrate(int32_t) override { return -1; }
    int32_t GetCurrentBitrate() const override { return -1; }
    uint64_t EstimateEncodedLength() const override { return 0; }
};

}  // namespace media
