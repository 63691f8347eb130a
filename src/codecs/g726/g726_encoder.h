#pragma once

#include "codecs/g726/g726_codec.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_encoder_sync.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace media {

// The input layouts read without a conversion of the caller's making; Undefined closes the list.
extern const AudioCodecType supported_encoded_formats_g726[5];

// The frame encoder of codec type G726: 8000 Hz mono. Encode codes every sample from the position on into
// one payload at the start of the output memory, which it grows to fit, and hands it to OnEncodedData when
// that is set; the payload stays in the output either way. Mono PCM16Fixed input is read in place, every
// other PCM input through a 16-bit work buffer. The samples must fill whole bytes, as a frame of a
// size the parameters accept does.
class AudioEncoderSyncG726 : public IAudioStreamEncoderSync
{
public:
    class EncoderImpl final : public g726::CodecImplG7XX
    {};

    AudioEncoderSyncG726();
    ~AudioEncoderSyncG726() override;

    void Reset() override {}
    void ClearProcessingState() override {}
    // Destroys the coder and the work buffer: Setup is needed again.
    void Cleanup() override;
    // Needs a valid G726 format at 8000 Hz, one channel, and G.726 parameters that the coder accepts;
    // after a refusal the encoder encodes nothing until a Setup succeeds.
    bool Setup(const AudioFormat& format) override;
    void ResetEncoderState() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    // True when there is a coder, the input holds at least one frame after the position, its samples fill
    // whole bytes, and the output memory could be grown to hold their payload.
    bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                    const SampleCounter& position) override;
    // Empty before Setup.
    std::optional<SampleCounter> GetFrameSize() const override;
    std::optional<SampleCounter> GetLookAhead() const override { return SampleCounter(0); }
    // The samples coded (all of them from the position on), 0 when Preprocess refuses.
    SampleCounter Encode(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                         const SampleCounter& position) override;
    // The new rate, or -1 without a coder; a rate other than 16000, 24000, 32000 or 40000 leaves the
    // encoder without a coder until the next Setup. Starts the predictor afresh.
    int32_t SetBitrate(int32_t bitsPerSecond) override;
    int32_t GetCurrentBitrate() const override;
    // Bytes of one frame's payload; 0 before Setup.
    uint64_t EstimateEncodedLength() const override;

private:
    std::unique_ptr<EncoderImpl> _impl;
    AudioBufferPtr _work;
};

}  // namespace media
