#pragma once

#include "codecs/g726/g726_codec.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"

#include <cstdint>
#include <memory>

namespace media {

// The output layouts written without a conversion of the caller's making; Undefined closes the list.
extern const AudioCodecType supported_decoded_formats_g726[5];

// The frame decoder of codec type G726: 8000 Hz mono, one frame of packed 2- to 5-bit codes per payload.
// Mono PCM16Fixed outputs are written in place, every other PCM output through a 16-bit work buffer.
// Payloads come from the network: a payload that does not hold a whole frame decodes nothing and leaves
// the output untouched, and a refused payload never puts old samples into it. The predictor runs on
// from payload to payload; a new Setup or Reset starts it afresh.
class AudioDecoderSyncG726 : public IAudioStreamDecoderSync
{
public:
    class DecoderImpl final : public g726::CodecImplG7XX
    {};

    AudioDecoderSyncG726();
    ~AudioDecoderSyncG726() override;

    void ClearProcessingState() override {}
    // Needs a valid G726 format at 8000 Hz, one channel, and G.726 parameters that the coder accepts;
    // after a refusal the decoder decodes nothing until a Setup succeeds.
    bool Setup(const AudioFormat& format) override;
    // Starts the predictor afresh, as the encoder of a new stream starts; the set-up stays.
    void Reset() override;
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    // The samples the payload's length holds; the bytes are not read.
    uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const override;
    uint32_t GetNumEncodedChannels(const uint8_t*, uint64_t) const override { return 1; }
    uint32_t GetNumSamplesPerFrame() const override;
    // Grows the output to position + the payload's samples when it is shorter, and answers the samples
    // decoded: GetNumEncodedSamples of the payload, or 0 for a refusal or a lost packet.
    uint64_t Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload, AudioBuffer& output,
                    const SampleCounter& position) override;

private:
    std::unique_ptr<DecoderImpl> _impl;
    AudioBufferPtr _work;
};

}  // namespace media
