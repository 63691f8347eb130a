#pragma once

#include "common/err_info.h"
#include "dsp/generators/audio_generator.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/audio_generator_info.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <memory>
#include <vector>

namespace media {

// A source that makes its audio itself. Init may be called again between blocks; a failed Init leaves
// the earlier set-up in force, and until one succeeds every block is empty.
class IMediaStreamGenerator : public IMediaSource
{
public:
    virtual ErrInfo Init(const BaseParamStruct& params) = 0;

    operator IMediaSource*() override { return this; }
    operator IMediaStreamGenerator*() override { return this; }
};

namespace impl {

// The block a source hands out, reused once the caller has released the previous one, and the float
// scratch for the layouts the signal writers cannot fill directly.
class GeneratorBlock
{
public:
    // frames in format; false when the format cannot hold such a block.
    void Reset(std::shared_ptr<const AudioFormat> format, SampleCounter frames);
    // Puts into out a block of the set-up size, the previous one when nobody else holds it; false when
    // none can be made. Assigning into the caller's pointer spares the library references a returned
    // copy would take and drop on every block.
    bool Next(AudioBufferPtr& out);
    // True when values must pass through Scratch and Store (8-bit, most significant byte first, more
    // channels than the signal writers take).
    bool NeedsScratch() const { return _needsScratch; }
    float* Scratch() { return _scratch.data(); }
    // Converts the interleaved scratch into the block.
    bool Store(AudioBuffer& block);

    // The layout of the set-up format, looked up once.
    unsigned Bits() const { return _bits; }
    bool IsFloat() const { return _isFloat; }
    unsigned Channels() const { return _channels; }

private:
    std::shared_ptr<const AudioFormat> _format;
    SampleCounter _frames = 0;
    size_t _bytes = 0;
    unsigned _bits = 0;
    bool _isFloat = false;
    unsigned _channels = 0;
    AudioBufferPtr _block;
    bool _needsScratch = false;
    std::vector<float> _scratch;
};

}  // namespace impl

// The common part of the sources whose values come from a signal generator: sine, white and pink noise.
class BaseAudioGenerator : public IMediaStreamGenerator
{
public:
    ~BaseAudioGenerator() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;
    ErrInfo Init(const BaseParamStruct& params) override;

protected:
    explicit BaseAudioGenerator(std::shared_ptr<dsp::signal::IAudioGenerator> generator);

    MediaStreamID streamId;
    SampleCounter blockSize = 0;
    AudioPosition position;
    std::shared_ptr<AudioFormat> format;
    std::shared_ptr<dsp::signal::IAudioGenerator> generator;

private:
    impl::GeneratorBlock _block;
};

// A continuous sine tone; frequency 0 gives silence.
class SinusToneAudioGenerator : public BaseAudioGenerator
{
public:
    explicit SinusToneAudioGenerator(AudioStreamGeneratorInfo* info);
    ~SinusToneAudioGenerator() override;

    ErrInfo Init(const BaseParamStruct& params) override;
};

// White noise within -gain .. gain; every new source gives the same sequence.
class WhiteNoiseAudioGenerator : public BaseAudioGenerator
{
public:
    explicit WhiteNoiseAudioGenerator(AudioStreamGeneratorInfo* info);
    ~WhiteNoiseAudioGenerator() override;
};

// The white sequence through the pink filter.
class PinkNoiseAudioGenerator : public BaseAudioGenerator
{
public:
    explicit PinkNoiseAudioGenerator(AudioStreamGeneratorInfo* info);
    ~PinkNoiseAudioGenerator() override;
};

// Digital silence in any PCM layout, planar ones too.
class DigitalZeroAudioGenerator : public IMediaStreamGenerator
{
public:
    explicit DigitalZeroAudioGenerator(AudioStreamGeneratorInfo* info);
    ~DigitalZeroAudioGenerator() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;
    ErrInfo Init(const BaseParamStruct& params) override;

private:
    std::shared_ptr<AudioFormat> _format;
    MediaStreamID _streamId;
    SampleCounter _blockSize = 0;
    AudioPosition _position;
    impl::GeneratorBlock _block;
};

// One sine block computed at Init, starting at phase 0, handed out again and again: a clean tone only
// when the block holds whole periods.
class CroockedSinusToneAudioGenerator : public IMediaStreamGenerator
{
public:
    explicit CroockedSinusToneAudioGenerator(const AudioStreamGeneratorInfo* info);
    ~CroockedSinusToneAudioGenerator() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;
    ErrInfo Init(const BaseParamStruct& params) override;

private:
    std::shared_ptr<AudioFormat> _format;
    MediaStreamID _streamId;
    SampleCounter _blockSize = 0;
    AudioBufferPtr _precomputed;
    AudioPosition _position;
    impl::GeneratorBlock _block;
};

// The source of the given type, or empty for a type outside 1..5, a format that is not PCM, or a sine
// type whose parameters are not a SinusToneAudioGeneratorInfo. info may be null: the source then yields
// empty blocks until Init.
std::shared_ptr<IMediaStreamGenerator> CreateAudioStreamGenerator(AudioGeneratorType type,
                                                                  AudioStreamGeneratorInfo* info);

}  // namespace media
