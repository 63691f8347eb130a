#pragma once

#include "codecs/mpeg/mpeg_encoder.h"
#include "codecs/mpeg/mpeg_encoder_settings.h"
#include "codecs/stream/audio_encoder_base.h"

#include <cstdint>
#include <memory>

namespace media {

// The stream encoder of "MP2" (layer II) and "MP3" (layer III) over MPEG::Encoder. It encodes chunks of
// at most one MPEG frame of input and hands out one block per chunk that yields bytes; a chunk the codec
// holds back leaves its block to the next one. Every delivered block advances the position by one frame.
//
// The settings start from the layer II defaults for both layers; bit rate, channel mode and the header
// flags come from the format's MPEG parameters (192 kbit/s joint stereo without them), always at a
// constant bit rate.
class AudioEncoderMpeg1 : public AudioEncoderBase
{
public:
    AudioEncoderMpeg1() = default;
    ~AudioEncoderMpeg1() override;

protected:
    void _CleanupEncoder() override;
    bool _SetupEncoder(const AudioFormat& format) override;
    void _ResetEncoderState() override;
    // 64-bit float, 16-bit integer, both interleaved.
    const AudioCodecType* _GetSupportedSampleFormatList() override;
    SampleCounter _AddSamplesToEncoder(const AudioBuffer& input, SampleCounter offset) override;
    AudioBufferPtr _GetDataFromEncoder() override;
    void _FlushEncoder() override;

    // Input frames per encode call and per output block; 0 without an encoder.
    uint64_t _GetFrameSize() const { return _frameSize; }
    // The settings of the present encoder.
    const MPEG::EncoderSettings& _GetEncoderSettings() const { return _settings; }

private:
    // The pending block with at least `room` bytes free after its data; false when none can be made.
    bool _PrepareOutput(unsigned long room);

    MPEG::EncoderLibraryInitTerm _libraryReference;
    std::unique_ptr<MPEG::Encoder> _encoder;
    MPEG::EncoderSettings _settings;  // those the present encoder was made with
    uint64_t _frameSize = 0;
    AudioBufferPtr _pendingBlock;
};

}  // namespace media
