#pragma once

#include "media/formats/audio_codec_type.h"
#include "media/media_position.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace media {

class AlignedMemoryBuffer;
class AudioBuffer;
class AudioFormat;

// Turns PCM into encoded frames (RTP payloads) on the caller's thread. Made unconfigured by the factory;
// Setup configures it and may be called again. No locks: one thread at a time.
class IAudioStreamEncoderSync
{
public:
    // (encoded bytes, byte count, frames the packet holds).
    using EncodedDataCallback = std::function<void(const uint8_t*, uint64_t, const SampleCounter&)>;

    virtual ~IAudioStreamEncoderSync() = default;

    // Called on an encoder about to be replaced; what it releases depends on the codec.
    virtual void Reset() = 0;
    // Clears transient processing state; the configuration stays.
    virtual void ClearProcessingState() = 0;
    // Destroys the codec instance.
    virtual void Cleanup() = 0;
    // Creates and configures the codec for the format; true when it is usable.
    virtual bool Setup(const AudioFormat& format) = 0;
    // Clears the codec's history only.
    virtual void ResetEncoderState() = 0;
    // The PCM layouts read without conversion; null for codecs that have none.
    virtual const AudioCodecType* GetSupportedSampleFormatList() const = 0;
    // Checks the input and prepares the buffers for Encode, which calls it first.
    virtual bool Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                            const SampleCounter& position) = 0;
    // Frames per channel in one encoded frame; empty when the codec has no fixed frame.
    virtual std::optional<SampleCounter> GetFrameSize() const = 0;
    virtual std::optional<SampleCounter> GetLookAhead() const = 0;
    // Encodes the input's frames from the position on and hands every packet to OnEncodedData when it is
    // set. Returns the frames consumed, 0 on failure.
    virtual SampleCounter Encode(const std::shared_ptr<AlignedMemoryBuffer>& output, const AudioBuffer& input,
                                 const SampleCounter& position) = 0;
    // -1 without a codec; otherwise the codec's answer.
    virtual int32_t SetBitrate(int32_t bitsPerSecond) = 0;
    // Bits per second; -1 when it cannot be read.
    virtual int32_t GetCurrentBitrate() const = 0;
    // Expected bytes of one encoded frame at the current bit rate.
    virtual uint64_t EstimateEncodedLength() const = 0;

    virtual operator IAudioStreamEncoderSync*() { return this; }

    // Set by the encoder's user, typically right after a successful Setup.
    EncodedDataCallback OnEncodedData;

protected:
    IAudioStreamEncoderSync() = default;
    IAudioStreamEncoderSync(const IAudioStreamEncoderSync&) = delete;
    IAudioStreamEncoderSync& operator=(const IAudioStreamEncoderSync&) = delete;
};

}  // namespace media
