#pragma once

#include "mediafiles/mpeg1_audio_stream_parser.h"
#include "mediafiles/riff_wave_audio_file.h"

#include <memory>

namespace media {

// MPEG audio in the "data" chunk of a WAVE file, cut into single compressed frames by a stream parser.
// The stream's codec type comes from the header's format tag; frames carry the parser's own format, so a
// chunk holding another layer than the tag says still plays as the layer it holds.
class RiffWaveMpeg1SpecificPart : public RiffWaveCodecSpecificPart
{
public:
    explicit RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& file);
    ~RiffWaveMpeg1SpecificPart() override;

    bool Setup() override;
    bool SetupStreaming() override;
    bool SetAudioPosition(SampleCounter frame) override;
    AudioBufferPtr GetFileOriginalBuffer() override;
    double GetPrerollValue() const override;
    SampleCounter GetAudioPosition() const override;
    uint32_t GetAudioPositionQuant() const override;

    AudioCodecType GetCodecType() const { return _codecType; }

private:
    bool _CanStream() const;

    uint32_t _sampleRate = 0;
    uint32_t _channelCount = 0;
    AudioCodecType _codecType = AudioCodecType::Undefined;
    std::shared_ptr<IMpeg1AudioStreamParser> _parser;
};

}  // namespace media
