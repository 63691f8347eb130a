#pragma once

#include "codecs/mpeg/mpeg_decoder.h"
#include "codecs/stream/audio_decoder_base.h"

#include <memory>

namespace media {

// The stream decoder of "MP2" and "MP3" over MPEG::Decoder: layers I to III, the layer found in the
// stream. Every MPEG frame gives its whole frame of samples (nothing trimmed), a frame the library cannot
// decode gives a frame of silence, so block positions count the stream's frames exactly.
class AudioDecoderMpeg1 : public AudioDecoderBase
{
public:
    AudioDecoderMpeg1();
    ~AudioDecoderMpeg1() override;

protected:
    // Over a decoder of the caller's (which may be empty).
    explicit AudioDecoderMpeg1(std::unique_ptr<MPEG::Decoder> decoder);

    void _ResetDecoder() override;
    // 64-bit float, 32-bit float, 32-bit integer, 16-bit integer, all interleaved.
    const AudioCodecType* _GetSupportedSampleFormatList() override;
    void _AddBytesToDecoder(const AudioBuffer& buffer) override;
    // Throws std::invalid_argument for a format not in the list.
    SampleCounter _AddSamplesToBuffer(AudioBuffer& block, const SampleCounter& offset,
                                      const SampleCounter& count, AudioCodecType format) override;

private:
    MPEG::DecoderLibraryInitTerm _libraryReference;
    std::unique_ptr<MPEG::Decoder> _decoder;
    // Frames of silence still owed for a frame the library could not decode.
    SampleCounter _pendingSilence = 0;
};

}  // namespace media
