#pragma once

#include "media/codec/audio_decoder_sync.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <memory>

namespace media {

// The output layouts written without conversion: PCM32Float, PCM16Fixed, closed by Undefined.
extern const AudioCodecType supported_decoded_formats_compressed_pcm[3];

// Decodes compressed-PCM packets of every kind into a PCM buffer at a start frame, converting to the
// buffer's sample type; channels a packet leaves out come out silent. Packets come from the network: any
// payload is read only within its length, and a refused one leaves the output at exactly start frames.
// Carries no history between packets.
class AudioDecoderSyncCompressedPcm : public IAudioStreamDecoderSync
{
public:
    AudioDecoderSyncCompressedPcm();
    ~AudioDecoderSyncCompressedPcm() override;

    void ClearProcessingState() override {}
    // Needs a valid CompressedPCM format whose parameters accept it; a refusal keeps the previous set-up.
    bool Setup(const AudioFormat& format) override;
    void Reset() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const override;
    uint32_t GetNumEncodedChannels(const uint8_t* data, uint64_t size) const override;
    uint32_t GetNumSamplesPerFrame() const override;
    // Returns the frames decoded and sets the output's frame count to position + that result.
    uint64_t Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload, AudioBuffer& output,
                    const SampleCounter& position) override;

    // The packet memory exists, the output is a valid PCM buffer, the position is not negative and the
    // decoder is set up.
    virtual bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& payload, const AudioBuffer& output,
                            const SampleCounter& position);

    class DecoderImpl;

private:
    AudioFormat _format;
    std::unique_ptr<DecoderImpl> _impl;
};

}  // namespace media
