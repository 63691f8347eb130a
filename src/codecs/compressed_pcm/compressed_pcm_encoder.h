#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_encoder_sync.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace media {

// Turns interleaved PCM into compressed-PCM packets. Every channel has a noise gate; frame by frame a packet
// is gathered up to the frame limit (FrameLengthMs) and the byte limit (MaxEncodedLength), then sent with
// every channel when all were open at some frame of it, as a silent packet when none was, and with the open
// channels only otherwise. Gated-off samples are zeroed in place: in the caller's buffer for 32-bit float
// input, in a converted copy for any other input.
//
// Packets reach the user only through OnEncodedData, each written at the start of the output memory, so
// the callback must use the bytes before it returns.
class AudioEncoderSyncCompressedPcm : public IAudioStreamEncoderSync
{
public:
    // The input layouts encoded without a converted copy: PCM32Float, closed by Undefined.
    static const AudioCodecType supported_encoded_formats_compressed_pcm[2];

    AudioEncoderSyncCompressedPcm();
    ~AudioEncoderSyncCompressedPcm() override;

    // Back to the state after construction; the callback stays.
    void Reset() override { Cleanup(); }
    void ClearProcessingState() override;
    void Cleanup() override;
    // Needs a valid CompressedPCM format whose parameters accept it, gate values the noise gate takes
    // and a frame limit that fits 32 bits; on a refusal the encoder is left without a set-up.
    bool Setup(const AudioFormat& format) override;
    // Closes every gate and clears the channel mask; the set-up stays.
    void ResetEncoderState() override;
    const AudioCodecType* GetSupportedSampleFormatList() const override;
    // False when the input holds fewer than position + one packet's frames, without a set-up, or when
    // the output memory cannot hold a packet.
    bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                    const SampleCounter& position) override;
    std::optional<SampleCounter> GetFrameSize() const override { return SampleCounter(_frameLength); }
    std::optional<SampleCounter> GetLookAhead() const override { return SampleCounter(0); }
    // Encodes from position to the end of the input and answers the frames sent. Stops early, answering
    // what it sent so far, when not even one frame fits a packet or the source is unusable.
    SampleCounter Encode(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                         const SampleCounter& position) override;
    int32_t SetBitrate(int32_t) override { return -1; }
    int32_t GetCurrentBitrate() const override { return -1; }
    // The smaller of a full native packet and MaxEncodedLength; 0 without a set-up.
    uint64_t EstimateEncodedLength() const override;

    class EncoderImpl;

private:
    unsigned int _channels = 0;
    uint32_t _frameLength = 0;
    AudioCodecType _selectedInputType = AudioCodecType::Undefined;
    AudioCodecType _wireType = AudioCodecType::Undefined;
    AudioBufferPtr _convertedCopy;
    SampleCounter _position = 0;
    std::unique_ptr<EncoderImpl> _impl;
};

}  // namespace media
