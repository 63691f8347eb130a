#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_encoder_sync.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace opus {
class Encoder;
}

namespace media {

// The frame encoder of codec type OPUS. Encode takes whole frames of PCM from the position on and hands
// every packet to OnEncodedData, written at the start of the output's memory; without the callback the
// packets lie back to back in the output. PCM32Float and PCM16Fixed inputs are read in place, other PCM
// layouts through a float buffer kept while the block size stays. The input must have the stream's
// channel count.
class AudioEncoderSyncOpus : public IAudioStreamEncoderSync
{
public:
    // PCM layouts read without conversion.
    static const AudioCodecType supported_encoded_formats_opus[2];

    AudioEncoderSyncOpus();
    ~AudioEncoderSyncOpus() override;

    // Cleanup and drops the conversion buffer: Setup is needed again.
    void Reset() override;
    // Clears the codec's history and drops the conversion buffer; the configuration stays.
    void ClearProcessingState() override;
    void Cleanup() override;
    // May change the format's shared parameters: see opus::FillDefaultStreamLayout. Any failure after the
    // first checks leaves the encoder without a codec.
    bool Setup(const AudioFormat& format) override;
    void ResetEncoderState() override;
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                    const SampleCounter& position) override;
    // Always present; 0 before Setup.
    std::optional<SampleCounter> GetFrameSize() const override;
    // 0 before Setup, -1 when the library cannot tell.
    std::optional<SampleCounter> GetLookAhead() const override;
    SampleCounter Encode(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                         const SampleCounter& position) override;
    int32_t SetBitrate(int32_t bitsPerSecond) override;
    int32_t GetCurrentBitrate() const override;
    // 0 before Setup or when the library cannot tell its bit rate.
    uint64_t EstimateEncodedLength() const override;

private:
    bool _ApplySettings(const OpusAudioCodecParameters& params);

    // Codec state, present when _encoder is.
    uint32_t _sampleRate = 0;
    uint32_t _channels = 0;
    uint32_t _maxPacketBytes = 0;
    std::unique_ptr<opus::Encoder> _encoder;

    uint64_t _frameSize = 0;
    int64_t _consumed = 0;
    AudioCodecType _inputLayout = AudioCodecType::Undefined;
    AudioBufferPtr _conversion;
};

}  // namespace media
