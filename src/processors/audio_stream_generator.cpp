/*
 * Makes audio blocks from settings alone: tones, noise and silence. Each Init checks its structure
 * through ReadSettings into a local Settings and changes the members only after the last check, so
 * a refused call leaves the running set-up alone. GetMediaData then takes a block from
 * GeneratorBlock::Next, fills it from a signal generator, a constant byte or a precomputed block,
 * and lets Stamp add the position and the stream id. CreateAudioStreamGenerator picks the class,
 * whose constructor runs Init when it is given settings.
 */
#include "processors/audio_stream_generator.h"

#include "common/fs/file_system.h"
#include "dsp/generators/generators.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace media {

namespace {

// The library and the file system outlive every element made in this unit.
impl::LibraryInitTerm audioStreamGeneratorLibraryReference;
fs::FsPointer audioStreamGeneratorFileSystemReference;

// Used when the settings give block size 0; at the default 16000 Hz it lasts 64 ms.
constexpr SampleCounter defaultBlockSize = 1024;
// Used when the repeated sine gets frequency 0. At 16000 Hz a period is 16 frames, so the default
// block of 1024 holds 64 whole periods and repeats without a jump.
constexpr unsigned defaultCroockedFrequency = 1000;
// Block sizes come from stored and peer-sent settings; anything longer is refused rather than allocated.
constexpr SampleCounter maxBlockSeconds = 10;
// The signal writers fill at most this many channels of a frame.
constexpr unsigned maxWriterChannels = 32;

// The recorded line is the same for every caller, so the text has to say which Init failed.
ErrInfo InitError(const wchar_t* text)
{
    ErrInfo err("Init", __FILE__, __LINE__);
    err.StrError(text);
    return err;
}

// The checked common settings of a source.
struct Settings
{
    std::shared_ptr<AudioFormat> format;
    SampleCounter blockSize = 0;
};

// Tells the callers which of their two messages to give.
enum class SettingsError
{
    None,
    Structure,
    Format,
};

// Format (a copy, or mono 32-bit float at 16000 Hz), block size (0: fallback) and gain of a structure.
SettingsError ReadSettings(const AudioStreamGeneratorInfo& info, bool allowPlanar,
                           SampleCounter fallbackBlock, Settings& out)
{
    if (info.format) {
        const AudioFormat& f = *info.format;
        // Only the silence source allows planar layouts; the sources that go through Generate pass
        // false.
        if (!f.IsValidAudioFormat() || !f.IsPcmAudioFormat() ||
            (!allowPlanar && f.IsPcmPlanarAudioFormat()) || f.GetPcmFrameSize() == 0) {
            return SettingsError::Format;
        }
        // With its own copy, the source does not change when the caller later alters the format it
        // passed in.
        out.format = f.Clone();
    } else {
        out.format = std::make_shared<AudioFormat>(AudioCodecType::PCM32Float, 16000, 1);
    }
    const SampleCounter limit = maxBlockSeconds * out.format->GetSampleFrequency();
    // At 48000 Hz the limit is 480000 frames. A NaN or infinite gain is refused too, before it can
    // reach a generator.
    if (info.blockSize < 0 || info.blockSize > limit || !std::isfinite(info.gain)) {
        return SettingsError::Structure;
    }
    out.blockSize = info.blockSize == 0 ? fallbackBlock : info.blockSize;
    return SettingsError::None;
}

// Writes frames values of the generator into block, each into every channel.
bool Generate(dsp::signal::IAudioGenerator& generator, impl::GeneratorBlock& blocks, AudioBuffer& block,
              SampleCounter frames)
{
    const unsigned channels = blocks.Channels();
    if (!blocks.NeedsScratch()) {
        // One bit per channel: 2 channels give 3. Shifting a 32-bit value by 32 is undefined, so
        // 32 channels take the all-ones mask directly.
        const unsigned mask = channels >= 32 ? ~0u : (1u << channels) - 1;
        return generator.GetGeneratedAudioData(block.GetMemoryPtr(), static_cast<unsigned long>(frames),
                                               blocks.Bits(), blocks.IsFloat(), channels, mask, 0);
    }
    float* out = blocks.Scratch();
    // One generator value per frame, repeated over its channels, so the pitch does not depend on
    // the channel count.
    for (SampleCounter i = 0; i < frames; ++i) {
        const float value = static_cast<float>(generator.GetNextGeneratorValue());
        for (unsigned c = 0; c < channels; ++c) {
            *out++ = value;
        }
    }
    return blocks.Store(block);
}

// Gives the block in result its position and the stream id, and advances the position.
void Stamp(MediaBuffer& result, AudioPosition& position, SampleCounter frames, const MediaStreamID& id)
{
    AudioBuffer* block = result.audioBuffer.get();
    // Blocks are made in the source's format, so only a caller's change of a released block's rate needs
    // the converting setter.
    if (block->GetAudioPosition().GetSampleRate() == position.GetSampleRate()) {
        block->SetAudioPositionCounter(position.GetCounter());
    } else {
        block->SetAudioPosition(position);
    }
    // Counted in frames: blocks of 1024 are stamped 0, 1024, 2048. Callers stamp only finished
    // blocks, so a failed one leaves no gap.
    position.SetCounter(position.GetCounter() + frames);
    result.streamId = id;
}

}  // namespace

namespace impl {

void GeneratorBlock::Reset(std::shared_ptr<const AudioFormat> format, SampleCounter frames)
{
    const PcmFormatInfo& layout = GetPcmFormatInfo(format->GetCodecType());
    const unsigned channels = format->GetNumberOfChannels();
    // Planar layouts do not use the scratch; the one source that accepts them fills raw bytes.
    _needsScratch =
        !layout.isPlanar && (layout.bitsPerSample == 8 || layout.isMsbFirst || channels > maxWriterChannels);
    // Built aside first: if the allocation throws, the members still describe the earlier set-up.
    // When no scratch is needed, the empty vector replaces the old one.
    std::vector<float> scratch;
    if (_needsScratch) {
        scratch.resize(static_cast<size_t>(frames) * channels);
    }
    _scratch = std::move(scratch);
    _bits = layout.bitsPerSample;
    _isFloat = layout.isFloat;
    _channels = channels;
    // Must be read before format is moved away below. 1024 frames of mono 32-bit float make 4096
    // bytes.
    _bytes = static_cast<size_t>(frames) * format->GetPcmFrameSize();
    _format = std::move(format);
    _frames = frames;
    // A caller may still hold a block of the old set-up and keeps it; Next makes a new one.
    _block.reset();
}

bool GeneratorBlock::Next(AudioBufferPtr& out)
{
    // A use count of 1 means that the caller has let go. While holding the block the caller may
    // have given it another format or size, so both are compared with the set-up before it is used
    // again.
    if (!(_block && _block.use_count() == 1 && _block->GetAudioFormatPtr() == _format &&
          _block->GetDataSize() == _bytes)) {
        // Replacing _block only drops this object's share; a caller still holding the previous
        // block keeps its samples intact.
        _block = AudioBuffer::Allocate(_format, _frames);
        if (!_block || _block->GetNumPcmSamples() != _frames) {
            _block.reset();
            return false;
        }
    }
    // The block now has two owners, so until the caller releases it the next call allocates
    // another.
    out = _block;
    return true;
}

bool GeneratorBlock::Store(AudioBuffer& block)
{
    // The scratch holds 32-bit floats; fewer frames stored than set up counts as failure.
    return block.PutAudioSamplesToBufferInterleaved(_scratch.data(), 32, true, 0, _frames) == _frames;
}

}  // namespace impl

// ---- Sources fed by a signal generator

BaseAudioGenerator::BaseAudioGenerator(std::shared_ptr<dsp::signal::IAudioGenerator> signal)
    : generator(std::move(signal))
{}

BaseAudioGenerator::~BaseAudioGenerator() = default;

ErrInfo BaseAudioGenerator::Init(const BaseParamStruct& params)
{
    // The cast is there because the conversion operator is not const; a null result means that the
    // structure does not fit this source.
    const AudioStreamGeneratorInfo* info =
        const_cast<BaseParamStruct&>(params).operator AudioStreamGeneratorInfo*();
    if (info == nullptr || !generator) {
        return InitError(L"Wrong parameter structure for BaseAudioGenerator::Init()");
    }
    Settings settings;
    switch (ReadSettings(*info, false, defaultBlockSize, settings)) {
    case SettingsError::Format:
        return InitError(L"Wrong format parameter for BaseAudioGenerator::Init()");
    case SettingsError::Structure:
        return InitError(L"Wrong parameter structure for BaseAudioGenerator::Init()");
    case SettingsError::None:
        break;
    }
    // Comes first among the changes because it allocates and may throw, and it needs the format
    // before the next line moves it away.
    _block.Reset(settings.format, settings.blockSize);
    format = std::move(settings.format);
    blockSize = settings.blockSize;
    streamId = info->streamId;
    generator->SetGain(info->gain);
    generator->SetSampleFrequency(format->GetSampleFrequency());
    // A new Init starts the positions at 0 again, at the new rate.
    position = AudioPosition(0, format->GetSampleFrequency());
    return ErrInfo();
}

MediaBuffer BaseAudioGenerator::GetMediaData()
{
    if (!format) {
        return MediaBuffer();
    }
    MediaBuffer result;
    // A failure returns before Stamp, so the position stays where it was.
    if (!_block.Next(result.audioBuffer) || !Generate(*generator, _block, *result.audioBuffer, blockSize)) {
        return MediaBuffer();
    }
    Stamp(result, position, blockSize, streamId);
    return result;
}

AudioCodecType BaseAudioGenerator::SuggestAudioFormat(AudioCodecType, MediaStreamID)
{
    // The format is fixed by Init, so the suggestion is not looked at.
    return AudioCodecType::Undefined;
}

VideoCodecType BaseAudioGenerator::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType{};
}

SampleCounter BaseAudioGenerator::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID)
{
    return 0;
}

SinusToneAudioGenerator::SinusToneAudioGenerator(AudioStreamGeneratorInfo* info)
    : BaseAudioGenerator(dsp::signal::CreateAudioGenerator(dsp::signal::AudioGeneratorType::Sine))
{
    // A constructor cannot return the error, so after a failed Init the object exists and yields
    // empty blocks.
    if (info != nullptr) {
        SinusToneAudioGenerator::Init(*info);
    }
}

SinusToneAudioGenerator::~SinusToneAudioGenerator() = default;

ErrInfo SinusToneAudioGenerator::Init(const BaseParamStruct& params)
{
    const SinusToneAudioGeneratorInfo* info =
        const_cast<BaseParamStruct&>(params).operator SinusToneAudioGeneratorInfo*();
    // Checked before the common part runs, so that a structure without a frequency changes
    // nothing.
    if (info == nullptr) {
        return InitError(L"Wrong parameter structure for SinusToneAudioGenerator::Init()");
    }
    ErrInfo err = BaseAudioGenerator::Init(params);
    // ErrInfo tests true when there is no error.
    if (!err) {
        return err;
    }
    // Holds because the constructor asks for a Sine generator; a change there must be matched
    // here.
    auto& sine = static_cast<dsp::signal::SineGenerator&>(*generator);
    sine.SetGain(info->gain);
    // Comes after the common Init, which has put the new rate into format.
    sine.SetFrequency(format->GetSampleFrequency(), info->frequency);
    return err;
}

WhiteNoiseAudioGenerator::WhiteNoiseAudioGenerator(AudioStreamGeneratorInfo* info)
    : BaseAudioGenerator(dsp::signal::CreateAudioGenerator(dsp::signal::AudioGeneratorType::WhiteNoise))
{
    // Noise has no settings of its own, so the common Init is enough and a frequency in the
    // structure is ignored.
    if (info != nullptr) {
        BaseAudioGenerator::Init(*info);
    }
}

WhiteNoiseAudioGenerator::~WhiteNoiseAudioGenerator() = default;

PinkNoiseAudioGenerator::PinkNoiseAudioGenerator(AudioStreamGeneratorInfo* info)
    : BaseAudioGenerator(dsp::signal::CreateAudioGenerator(dsp::signal::AudioGeneratorType::PinkNoise))
{
    if (info != nullptr) {
        BaseAudioGenerator::Init(*info);
    }
}

PinkNoiseAudioGenerator::~PinkNoiseAudioGenerator() = default;

// ---- Silence

DigitalZeroAudioGenerator::DigitalZeroAudioGenerator(AudioStreamGeneratorInfo* info)
{
    if (info != nullptr) {
        DigitalZeroAudioGenerator::Init(*info);
    }
}

DigitalZeroAudioGenerator::~DigitalZeroAudioGenerator() = default;

ErrInfo DigitalZeroAudioGenerator::Init(const BaseParamStruct& params)
{
    const AudioStreamGeneratorInfo* info =
        const_cast<BaseParamStruct&>(params).operator AudioStreamGeneratorInfo*();
    if (info == nullptr) {
        return InitError(L"Wrong parameter structure for DigitalZeroAudioGenerator::Init()");
    }
    Settings settings;
    // Planar layouts are allowed: one constant byte fills the block the same way whatever the
    // order of the samples.
    switch (ReadSettings(*info, true, defaultBlockSize, settings)) {
    case SettingsError::Format:
        return InitError(L"Wrong format parameter for DigitalZeroAudioGenerator::Init()");
    case SettingsError::Structure:
        return InitError(L"Wrong parameter structure for DigitalZeroAudioGenerator::Init()");
    case SettingsError::None:
        break;
    }
    // Takes its share of the format before the next line moves the pointer out of settings.
    _block.Reset(settings.format, settings.blockSize);
    _format = std::move(settings.format);
    _blockSize = settings.blockSize;
    _streamId = info->streamId;
    _position = AudioPosition(0, _format->GetSampleFrequency());
    return ErrInfo();
}

MediaBuffer DigitalZeroAudioGenerator::GetMediaData()
{
    if (!_format) {
        return MediaBuffer();
    }
    MediaBuffer result;
    if (!_block.Next(result.audioBuffer)) {
        return MediaBuffer();
    }
    // Unsigned 8-bit samples are silent at their midpoint.
    AudioBuffer& block = *result.audioBuffer;
    // The whole block is filled on each call, as a reused one may carry what its last holder wrote
    // into it.
    std::memset(block.GetMemoryPtr(), _block.Bits() == 8 ? 0x80 : 0, block.GetDataSize());
    Stamp(result, _position, _blockSize, _streamId);
    return result;
}

AudioCodecType DigitalZeroAudioGenerator::SuggestAudioFormat(AudioCodecType, MediaStreamID)
{
    return AudioCodecType::Undefined;
}

VideoCodecType DigitalZeroAudioGenerator::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType{};
}

SampleCounter DigitalZeroAudioGenerator::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID)
{
    return 0;
}

// ---- Repeated sine block

CroockedSinusToneAudioGenerator::CroockedSinusToneAudioGenerator(const AudioStreamGeneratorInfo* info)
{
    if (info != nullptr) {
        CroockedSinusToneAudioGenerator::Init(*info);
    }
}

CroockedSinusToneAudioGenerator::~CroockedSinusToneAudioGenerator() = default;

ErrInfo CroockedSinusToneAudioGenerator::Init(const BaseParamStruct& params)
{
    const SinusToneAudioGeneratorInfo* info =
        const_cast<BaseParamStruct&>(params).operator SinusToneAudioGeneratorInfo*();
    if (info == nullptr) {
        return InitError(L"Wrong parameter structure for CroockedSinusToneAudioGenerator::Init()");
    }
    Settings settings;
    switch (ReadSettings(*info, false, defaultBlockSize, settings)) {
    case SettingsError::Format:
        return InitError(L"Wrong format parameter for CroockedSinusToneAudioGenerator::Init()");
    case SettingsError::Structure:
        return InitError(L"Wrong parameter structure for CroockedSinusToneAudioGenerator::Init()");
    case SettingsError::None:
        break;
    }
    const unsigned rate = settings.format->GetSampleFrequency();
    // Needed for one block only, so it is a local, and each Init starts from a fresh generator.
    dsp::signal::SineGenerator sine;
    sine.SetSampleFrequency(rate);
    sine.SetFrequency(rate, info->frequency == 0 ? defaultCroockedFrequency : info->frequency);
    sine.SetGain(info->gain);
    // A separate GeneratorBlock makes the stored samples, so the block kept in _precomputed is not
    // among those that _block hands out.
    impl::GeneratorBlock filler;
    filler.Reset(settings.format, settings.blockSize);
    AudioBufferPtr precomputed;
    // Up to here only locals have changed, so a failure keeps the earlier tone.
    if (!filler.Next(precomputed) || !Generate(sine, filler, *precomputed, settings.blockSize)) {
        return InitError(L"Wrong format parameter for CroockedSinusToneAudioGenerator::Init()");
    }
    // Same format and block size as the filler, which is what makes the copy in GetMediaData fit.
    _block.Reset(settings.format, settings.blockSize);
    _precomputed = std::move(precomputed);
    _format = std::move(settings.format);
    _blockSize = settings.blockSize;
    _streamId = info->streamId;
    _position = AudioPosition(0, rate);
    return ErrInfo();
}

MediaBuffer CroockedSinusToneAudioGenerator::GetMediaData()
{
    if (!_format) {
        return MediaBuffer();
    }
    MediaBuffer result;
    if (!_block.Next(result.audioBuffer)) {
        return MediaBuffer();
    }
    // The caller gets a copy and may change it without spoiling later blocks. For 1000 Hz at a
    // rate of 44100 a period is 44.1 frames, so 1024 frames hold about 23.2 periods and the wave
    // jumps at each block border.
    std::memcpy(result.audioBuffer->GetMemoryPtr(), _precomputed->GetMemoryPtr(),
                _precomputed->GetDataSize());
    Stamp(result, _position, _blockSize, _streamId);
    return result;
}

AudioCodecType CroockedSinusToneAudioGenerator::SuggestAudioFormat(AudioCodecType, MediaStreamID)
{
    return AudioCodecType::Undefined;
}

VideoCodecType CroockedSinusToneAudioGenerator::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType{};
}

SampleCounter CroockedSinusToneAudioGenerator::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID)
{
    return 0;
}

// ---- Factory

std::shared_ptr<IMediaStreamGenerator> CreateAudioStreamGenerator(AudioGeneratorType type,
                                                                  AudioStreamGeneratorInfo* info)
{
    // Other refused settings, such as a block of more than 10 seconds, still give a source, which
    // yields empty blocks until an Init succeeds.
    if (info != nullptr && info->format && !info->format->IsPcmAudioFormat()) {
        return nullptr;
    }
    // Without settings there is no structure to reject yet; a later Init checks the one it gets.
    const bool sineInfo = info == nullptr || info->operator SinusToneAudioGeneratorInfo*() != nullptr;
    switch (type) {
    case AudioGeneratorType::SinusTone:
        return sineInfo ? std::make_shared<SinusToneAudioGenerator>(info) : nullptr;
    case AudioGeneratorType::CroockedSinusTone:
        return sineInfo ? std::make_shared<CroockedSinusToneAudioGenerator>(info) : nullptr;
    case AudioGeneratorType::DigitalZero:
        return std::make_shared<DigitalZeroAudioGenerator>(info);
    case AudioGeneratorType::WhiteNoise:
        return std::make_shared<WhiteNoiseAudioGenerator>(info);
    case AudioGeneratorType::PinkNoise:
        return std::make_shared<PinkNoiseAudioGenerator>(info);
    }
    // Reached when a number cast to the enum matches no case.
    return nullptr;
}

}  // namespace media
