// Sources and buffers for the stream decoder and encoder tests.
#pragma once

#include "codecs/mpeg/audio_decoder_mpeg1.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace streamtest {

using Bytes = std::vector<unsigned char>;

inline std::shared_ptr<const media::AudioFormat> Format(media::AudioCodecType type, unsigned rate,
                                                        unsigned channels)
{
    return std::make_shared<const media::AudioFormat>(type, rate, channels);
}

// A buffer of compressed bytes at a position.
inline media::MediaBuffer Compressed(const std::shared_ptr<const media::AudioFormat>& format,
                                     const Bytes& bytes, const media::MediaStreamID& stream,
                                     media::SampleCounter position = 0)
{
    media::MediaBuffer buffer;
    buffer.audioBuffer = media::AudioBuffer::Allocate(format, static_cast<unsigned long>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(buffer.audioBuffer->GetMemoryPtr(), bytes.data(), bytes.size());
    }
    buffer.audioBuffer->SetAudioPositionCounter(position);
    buffer.streamId = stream;
    return buffer;
}

// A PCM buffer of the given type from interleaved values at full scale ±1.0.
inline media::MediaBuffer Pcm(media::AudioCodecType type, unsigned rate, unsigned channels,
                              const std::vector<double>& interleaved, const media::MediaStreamID& stream)
{
    media::MediaBuffer buffer;
    const auto frames = static_cast<media::SampleCounter>(interleaved.size() / channels);
    buffer.audioBuffer = media::AudioBuffer::Allocate(Format(type, rate, channels), frames);
    buffer.audioBuffer->PutAudioToBuffer(interleaved.data(), frames, channels, false, 0, 0, frames);
    buffer.streamId = stream;
    return buffer;
}

// The frames of a PCM buffer as interleaved doubles at full scale ±1.0.
inline std::vector<double> Interleaved(const media::AudioBuffer& buffer)
{
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    std::vector<double> out(static_cast<std::size_t>(frames) * buffer.GetNumChannels());
    buffer.GetAudioFromBuffer(out.data(), frames, buffer.GetNumChannels(), false, 0, 0, frames);
    return out;
}

// Hands out the buffers it is given, in order, then empty buffers; counts the pulls.
class ScriptedSource : public media::IMediaSource
{
public:
    void Add(media::MediaBuffer buffer) { _script.push_back(std::move(buffer)); }

    media::MediaBuffer GetMediaData() override
    {
        ++pulls;
        if (_script.empty()) {
            return {};
        }
        media::MediaBuffer next = std::move(_script.front());
        _script.pop_front();
        return next;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override
    {
        return media::AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override
    {
        return 0;
    }

    int pulls = 0;

private:
    std::deque<media::MediaBuffer> _script;
};

// Reads a file in chunks of random size (1 to maxChunk bytes) under one stream id, the first at
// firstPosition; then empty buffers.
class ChunkedFileSource : public ScriptedSource
{
public:
    ChunkedFileSource(const std::string& path, std::shared_ptr<const media::AudioFormat> format,
                      media::MediaStreamID stream, media::SampleCounter firstPosition, unsigned seed,
                      std::size_t maxChunk = 4096)
    {
        std::ifstream file(path, std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> size(1, maxChunk);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min(size(random), bytes.size() - at);
            Add(Compressed(format, Bytes(bytes.begin() + at, bytes.begin() + at + n), stream,
                           at == 0 ? firstPosition : 0));
            at += n;
        }
    }
};

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The MP2/MP3 stream decoder with the layout it chose in view.
class ProbedMpegDecoder : public media::AudioDecoderMpeg1
{
public:
    ProbedMpegDecoder() = default;
    explicit ProbedMpegDecoder(std::unique_ptr<MPEG::Decoder> decoder)
        : media::AudioDecoderMpeg1(std::move(decoder))
    {}
    using media::AudioDecoderMpeg1::_GetDecoderSampleFormat;
};

}  // namespace streamtest
