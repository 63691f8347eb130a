// libFuzzer target: any bytes as a compressed stream pulled through the MP2/MP3 stream decoder to its end,
// in chunks of varying size, into a suggested PCM type and block size. The pull must end, every block
// must be of the type asked for and the positions must run on without a gap.
#include "codecs/stream/audio_stream_decoder.h"
#include "fuzz_support.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/video_codec_type.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace {

using fuzzsupport::Choices;

class ByteSource : public media::IMediaSource
{
public:
    void Add(media::MediaBuffer buffer) { _buffers.push_back(std::move(buffer)); }

    media::MediaBuffer GetMediaData() override
    {
        if (_buffers.empty()) {
            return {};
        }
        media::MediaBuffer next = std::move(_buffers.front());
        _buffers.pop_front();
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

private:
    std::deque<media::MediaBuffer> _buffers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Choices choices(data, size);
    static const unsigned rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const auto type = choices.Below(2) == 0 ? media::AudioCodecType::MP2 : media::AudioCodecType::MP3;
    const unsigned channels = 1 + choices.Below(3);
    auto format = std::make_shared<const media::AudioFormat>(type, rates[choices.Below(9)], channels);
    const media::MediaStreamID stream(L"fuzz");

    auto source = std::make_shared<ByteSource>();
    std::size_t chunks = 0;
    for (std::size_t fed = 0; fed < size; ++chunks) {
        const std::size_t n = std::min<std::size_t>(1 + choices.Below(3000), size - fed);
        media::MediaBuffer buffer;
        buffer.audioBuffer = media::AudioBuffer::Allocate(format, static_cast<unsigned long>(n));
        Check(buffer.audioBuffer != nullptr);
        std::memcpy(buffer.audioBuffer->GetMemoryPtr(), data + fed, n);
        buffer.streamId = stream;
        source->Add(std::move(buffer));
        fed += n;
    }

    auto decoder = media::CreateAudioStreamDecoder(type);
    Check(decoder != nullptr);
    const auto suggested = static_cast<media::AudioCodecType>(1 + choices.Below(22));
    Check(decoder->SuggestAudioFormat(suggested, stream) == suggested);
    const media::SampleCounter blockSize = 1 + choices.Below(6000);
    Check(decoder->SuggestAudioBufferSampleSize(blockSize, stream) == blockSize);
    decoder->ConnectMediaSource(source);

    // At most one frame of 1152 samples comes from every 24 bytes (the shortest frame), with one more
    // for each chunk's leftovers; every pull consumes a chunk or hands out a block.
    const std::size_t maxFrames = (size / 24 + chunks + 2) * 1152;
    const std::size_t limit = maxFrames / static_cast<std::size_t>(blockSize) + chunks + 4;
    media::SampleCounter position = 0;
    for (std::size_t pulls = 0;; ++pulls) {
        Check(pulls <= limit);
        const media::MediaBuffer block = decoder->GetMediaData();
        if (block.IsEmpty()) {
            break;
        }
        Check(block.audioBuffer != nullptr && block.streamId == stream);
        const media::AudioBuffer& audio = *block.audioBuffer;
        Check(audio.GetAudioCodecType() == suggested);
        Check(audio.GetNumChannels() == channels);
        Check(audio.GetAudioPositionCounter() == position);
        const media::SampleCounter frames = audio.GetNumPcmSamples();
        Check(frames > 0 && frames <= blockSize);
        position += frames;
    }
    Check(static_cast<std::size_t>(position) <= maxFrames);
    return 0;
}
