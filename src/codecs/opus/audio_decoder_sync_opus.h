#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"

#include <cstdint>
#include <memory>

namespace opus {
class Decoder;
}

namespace media {

// PCM layouts the Opus decoder writes without conversion; Undefined closes the list.
extern const AudioCodecType supported_decoded_formats_opus[3];

// The frame decoder of codec type OPUS: one RTP payload in, one block of PCM out; an empty payload asks
// for one frame of loss concealment. Writes PCM32Float and PCM16Fixed outputs directly and every other
// PCM layout through a float buffer sized once for 120 ms. The output must have the stream's channel
// count, and a packet must fit into the frames the output (or that buffer) holds from the position on:
// Decode never writes past them.
class AudioDecoderSyncOpus : public IAudioStreamDecoderSync
{
public:
    AudioDecoderSyncOpus();
    ~AudioDecoderSyncOpus() override;

    void ClearProcessingState() override {}
    // May change the format's shared parameters: see opus::FillDefaultStreamLayout. A failed Setup keeps
    // the decoder that was set up before.
    bool Setup(const AudioFormat& format) override;
    // Clears the codec's history and drops the conversion buffer; the configuration stays.
    void Reset() override;
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const override;
    uint32_t GetNumEncodedChannels(const uint8_t* data, uint64_t size) const override;
    uint32_t GetNumSamplesPerFrame() const override;
    // The frames decoded; 0 when the output is unusable or has no frame at the position, all bits set
    // when the library fails or the packet does not fit.
    uint64_t Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload, AudioBuffer& output,
                    const SampleCounter& position) override;

    // Chooses the output layout and makes the conversion buffer on first need; Decode calls it first.
    virtual bool Preprocess(std::shared_ptr<AlignedMemoryBuffer> payload, AudioBuffer& output,
                            const SampleCounter& position);

private:
    // The largest packet: 120 ms.
    uint32_t _MaxFrames() const { return _sampleRate / 1000 * 120; }

    // Codec state, present when _decoder is.
    uint32_t _sampleRate = 0;
    uint32_t _channels = 0;
    uint64_t _samplesPerFrame = 0;
    std::unique_ptr<opus::Decoder> _decoder;

    AudioCodecType _outputLayout = AudioCodecType::Undefined;
    AudioBufferPtr _conversion;
};

}  // namespace media
