// Sources and signal helpers of the chain element tests.
#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace processors_test {

using media::AudioCodecType;
using media::SampleCounter;

inline std::shared_ptr<const media::AudioFormat> Format(AudioCodecType type, unsigned channels,
                                                        unsigned rate = 48000)
{
    return std::make_shared<const media::AudioFormat>(type, rate, channels, nullptr);
}

// A block of the given layout whose interleaved frames are taken from values (frame after frame, one
// value per channel), converted to the block's sample type and layout.
inline media::AudioBufferPtr Block(AudioCodecType type, unsigned channels, const std::vector<double>& values,
                                   unsigned rate = 48000)
{
    const auto frames = static_cast<SampleCounter>(values.size() / channels);
    auto block = media::AudioBuffer::Allocate(Format(type, channels, rate), frames);
    if (block && frames > 0) {
        block->PutAudioToBuffer(values.data(), 64, true, frames, channels, false, 0, 0, frames);
    }
    return block;
}

// The block's frames as interleaved doubles.
inline std::vector<double> Values(const media::AudioBuffer& block)
{
    const SampleCounter frames = block.GetNumPcmSamples();
    std::vector<double> out(static_cast<size_t>(frames) * block.GetNumChannels());
    if (frames > 0) {
        block.GetAudioFromBuffer(out.data(), 64, true, frames, block.GetNumChannels(), false, 0, 0, frames);
    }
    return out;
}

// A pull source that hands out what its generator makes and counts the pulls.
class FunctionSource : public media::IMediaSource
{
public:
    explicit FunctionSource(std::function<media::MediaBuffer()> next) : _next(std::move(next)) {}

    media::MediaBuffer GetMediaData() override
    {
        ++pulls;
        return _next();
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, media::MediaStreamID) override
    {
        suggestedType = type;
        return type;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, media::MediaStreamID) override
    {
        return frames == 0 ? 480 : frames;
    }

    int pulls = 0;
    AudioCodecType suggestedType = AudioCodecType::Undefined;

private:
    std::function<media::MediaBuffer()> _next;
};

// A sine (plus an offset) on every channel, block after block, with consecutive positions.
class SineSource : public media::IMediaSource
{
public:
    SineSource(media::MediaStreamID stream, AudioCodecType type, unsigned channels, unsigned rate,
               SampleCounter blockFrames, double frequency, double amplitude, SampleCounter firstPosition = 0,
               double offset = 0.0)
        : _stream(std::move(stream)), _type(type), _channels(channels), _rate(rate),
          _blockFrames(blockFrames), _frequency(frequency), _amplitude(amplitude), _offset(offset),
          _position(firstPosition)
    {}

    media::MediaBuffer GetMediaData() override
    {
        ++pulls;
        if (!injected.empty()) {
            media::MediaBuffer b = injected.front();
            injected.pop_front();
            return b;
        }
        std::vector<double> values(static_cast<size_t>(_blockFrames) * _channels);
        for (SampleCounter f = 0; f < _blockFrames; ++f) {
            const double t = static_cast<double>(_produced + f) / _rate;
            const double v = _offset + _amplitude * std::sin(2 * std::numbers::pi * _frequency * t);
            for (unsigned c = 0; c < _channels; ++c) {
                values[static_cast<size_t>(f) * _channels + c] = v;
            }
        }
        media::MediaBuffer out;
        out.audioBuffer = Block(_type, _channels, values, _rate);
        out.audioBuffer->SetAudioPositionCounter(_position);
        out.streamId = _stream;
        _position += _blockFrames;
        _produced += _blockFrames;
        return out;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, media::MediaStreamID) override { return type; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, media::MediaStreamID) override
    {
        return _blockFrames;
    }

    // Where the next block starts.
    SampleCounter NextPosition() const { return _position; }
    // Blocks injected here are handed out before the next sine block.
    std::deque<media::MediaBuffer> injected;
    int pulls = 0;

private:
    media::MediaStreamID _stream;
    AudioCodecType _type;
    unsigned _channels;
    unsigned _rate;
    SampleCounter _blockFrames;
    double _frequency;
    double _amplitude;
    double _offset;
    SampleCounter _position;
    SampleCounter _produced = 0;
};

// Signal-to-noise ratio in dB of x against the least-squares fit of a sine of the given frequency
// (amplitude, phase and offset fitted), from sample `from` on.
inline double ToneSnrDb(const std::vector<double>& x, double frequency, double rate, size_t from)
{
    // Normal equations of [sin, cos, 1].
    double a[3][3] = {}, b[3] = {};
    for (size_t i = from; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double r[3] = {std::sin(w), std::cos(w), 1.0};
        for (int j = 0; j < 3; ++j) {
            b[j] += r[j] * x[i];
            for (int k = 0; k < 3; ++k) {
                a[j][k] += r[j] * r[k];
            }
        }
    }
    // Gaussian elimination of the 3×3 system.
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double m = a[r][p] / a[p][p];
            for (int k = p; k < 3; ++k) {
                a[r][k] -= m * a[p][k];
            }
            b[r] -= m * b[p];
        }
    }
    double c[3];
    for (int p = 2; p >= 0; --p) {
        double s = b[p];
        for (int k = p + 1; k < 3; ++k) {
            s -= a[p][k] * c[k];
        }
        c[p] = s / a[p][p];
    }
    double signal = 0, noise = 0;
    for (size_t i = from; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double fit = c[0] * std::sin(w) + c[1] * std::cos(w) + c[2];
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    return 10 * std::log10(signal / noise);
}

}  // namespace processors_test
