#pragma once

#include "media/formats/audio_codec_type.h"
#include "media/media_position.h"

#include <cstdint>
#include <memory>

namespace media {

class AlignedMemoryBuffer;
class AudioBuffer;
class AudioFormat;

// Turns one encoded frame (one RTP payload) into PCM, one call per frame on the caller's thread. Made
// unconfigured by the factory; Setup configures it and may be called again. No locks: one thread at a
// time.
class IAudioStreamDecoderSync
{
public:
    virtual ~IAudioStreamDecoderSync() = default;

    // Drops transient processing state; the configuration stays.
    virtual void ClearProcessingState() = 0;
    // Configures the decoder for the stream's format; true when it is usable.
    virtual bool Setup(const AudioFormat& format) = 0;
    // Drops codec history and transient buffers; called on a decoder about to be replaced.
    virtual void Reset() = 0;
    // The PCM layouts written without conversion; null for codecs that have none.
    virtual const AudioCodecType* GetSupportedSampleFormatList() const = 0;
    // Frames per channel that Decode will produce for this payload; with size 0, what a concealment
    // decode produces; 0 when the payload cannot be parsed.
    virtual uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const = 0;
    // Channels the payload carries; 0 when the payload does not tell.
    virtual uint32_t GetNumEncodedChannels(const uint8_t* data, uint64_t size) const = 0;
    // The configured frame length in frames.
    virtual uint32_t GetNumSamplesPerFrame() const = 0;
    // Decodes the payload into the output from the position on and returns the frames decoded per
    // channel; an empty pointer or an empty payload is a lost packet. Callers treat a result that differs
    // from GetNumEncodedSamples as a failure.
    virtual uint64_t Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload, AudioBuffer& output,
                            const SampleCounter& position) = 0;

    virtual operator IAudioStreamDecoderSync*() { return this; }

protected:
    IAudioStreamDecoderSync() = default;
    IAudioStreamDecoderSync(const IAudioStreamDecoderSync&) = delete;
    IAudioStreamDecoderSync& operator=(const IAudioStreamDecoderSync&) = delete;
};

}  // namespace media
