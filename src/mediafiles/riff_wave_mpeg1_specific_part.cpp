/*
 * Feeds playback from the MPEG stream of a WAVE file through one parser that lives as long as the
 * object. The constructor takes rate, channel count and codec from the header and bounds the
 * parser; Setup then checks the two against each other and registers the stream. After that, seeks
 * and pulls go straight to the parser, and each delivered frame updates the channel's position.
 */
#include "mediafiles/riff_wave_mpeg1_specific_part.h"

#include "common/fs/file_system.h"
#include "media/formats/audio_format.h"
#include "media/library_init.h"

#include <algorithm>

namespace media {

namespace {

// The library and the file system outlive every part made in this unit.
impl::LibraryInitTerm libraryReference;
fs::FsPointer fileSystemReference;

}  // namespace

RiffWaveMpeg1SpecificPart::RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& file)
    : RiffWaveCodecSpecificPart(file)
{
    const RIFF::AudioFileInfo& header = _Header();
    _sampleRate = header.GetSampleRate();
    _channelCount = header.GetNumChannels();
    const unsigned type = header.GetAudioType();
    _codecType = type == 2   ? AudioCodecType::MP2
                 : type == 3 ? AudioCodecType::MP3
                             : AudioCodecType::Undefined;
    // A header may claim more data than the file holds: the parser never reads past the bytes present.
    const uint64_t fileSize = _file.GetFileByteSize();
    // The comparison guards an unsigned subtraction: in a 1000-byte file an offset of 44 leaves
    // 956 bytes, while an offset of 1200 gives 0 instead of wrapping to a huge size.
    const uint64_t present = fileSize > header.dataOffset ? fileSize - header.dataOffset : 0;
    _parser =
        CreateMpeg1AudioStreamParser(_file, header.dataOffset, std::min<uint64_t>(header.dataSize, present));
}

RiffWaveMpeg1SpecificPart::~RiffWaveMpeg1SpecificPart()
{
    if (_parser) {
        _parser->Cleanup();
    }
    _parser.reset();
}

bool RiffWaveMpeg1SpecificPart::Setup()
{
    if (_sampleRate == 0 || _channelCount == 0 || !_parser ||
        (_codecType != AudioCodecType::MP2 && _codecType != AudioCodecType::MP3)) {
        return false;
    }
    // The format and the duration below are built with the header's rate, so a parser that
    // disagrees on rate or channels fails the setup.
    if (!_parser->Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded) ||
        _parser->GetNumChannels() != _channelCount || _parser->GetSampleRate() != _sampleRate) {
        return false;
    }
    _streamIndex = _AddAudioStream(
        std::make_shared<AudioFormat>(_codecType, _sampleRate, _channelCount, _parser->GetCodecParameters()));
    auto* channel = _Channel();
    if (!channel) {
        return false;
    }
    channel->originPosition = AudioPosition(0, _sampleRate);
    channel->originDuration =
        AudioPosition(static_cast<SampleCounter>(_parser->GetNumSamples()), _sampleRate);
    return true;
}

bool RiffWaveMpeg1SpecificPart::_CanStream() const
{
    // The parser exists until destruction, even when the file has been closed, so the open state
    // needs its own check.
    return _file.IsMediaFileOpened() && _Channel() != nullptr && _parser;
}

bool RiffWaveMpeg1SpecificPart::SetupStreaming()
{
    return _parser && _parser->SetSamplePos(0);
}

bool RiffWaveMpeg1SpecificPart::SetAudioPosition(SampleCounter frame)
{
    return _CanStream() && _parser->SetSamplePos(frame);
}

AudioBufferPtr RiffWaveMpeg1SpecificPart::GetFileOriginalBuffer()
{
    if (!_CanStream()) {
        return {};
    }
    AudioBufferPtr frame = _parser->GetMpegAudioFrame();
    if (frame) {
        _Channel()->originPosition.SetCounter(_parser->GetCurrentSamplePos());
    }
    return frame;
}

double RiffWaveMpeg1SpecificPart::GetPrerollValue() const
{
    if (!_parser || _sampleRate == 0) {
        return 0.0;
    }
    // The cast keeps the fraction: 1105 samples at 44100 Hz give about 0.025 s, where integer
    // division would give 0.
    return static_cast<double>(_parser->GetPrerollSamples()) / _sampleRate;
}

SampleCounter RiffWaveMpeg1SpecificPart::GetAudioPosition() const
{
    return _CanStream() ? _parser->GetCurrentSamplePos() : 0;
}

uint32_t RiffWaveMpeg1SpecificPart::GetAudioPositionQuant() const
{
    return _CanStream() ? _parser->GetFrameSamples() : 1;
}

}  // namespace media
