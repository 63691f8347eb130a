// The stream decoder base over a codec whose every byte decodes into one frame of that byte's value.
#include "codecs/stream/audio_decoder_base.h"

#include "codecs/mpeg/audio_decoder_mpeg1.h"
#include "codecs/stream_codec_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <stdexcept>

namespace {

using media::AudioCodecType;
using media::MediaStreamID;
using media::SampleCounter;
using namespace streamtest;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;

// Byte b gives a frame of b / 256 in every channel. With throwAfter positive, that many frames are
// written, and the call after them throws.
class ByteDecoder : public media::AudioDecoderBase
{
public:
    using media::AudioDecoderBase::_GetDecoderSampleFormat;

    // The trailing Undefined ends the list, because _GetSupportedSampleFormatList hands out a bare
    // pointer without a length. A test that puts in its own list has to end it the same way.
    std::vector<AudioCodecType> list = {AudioCodecType::PCM64Float, AudioCodecType::PCM32Float,
                                        AudioCodecType::PCM32Fixed, AudioCodecType::PCM16Fixed,
                                        AudioCodecType::Undefined};
    // Bytes fed but not yet decoded; as one byte is one frame, the size is also the number of
    // frames the codec can still deliver.
    std::deque<unsigned char> bytes;
    int resets = 0;
    // -1 means no failure is planned. A positive value counts down by the frames written, and 0
    // makes the next call throw once and sets it back to -1.
    SampleCounter throwAfter = -1;
    AudioCodecType lastFormat = AudioCodecType::Undefined;

protected:
    void _ResetDecoder() override
    {
        ++resets;
        bytes.clear();
    }
    const AudioCodecType* _GetSupportedSampleFormatList() override { return list.data(); }
    void _AddBytesToDecoder(const media::AudioBuffer& buffer) override
    {
        bytes.insert(bytes.end(), buffer.GetMemoryPtr(), buffer.GetMemoryPtr() + buffer.GetDataSize());
    }
    // Writes up to count frames at offset and returns how many it wrote: fewer when the bytes run
    // out or a planned failure is near, 0 when there is nothing to decode.
    SampleCounter _AddSamplesToBuffer(media::AudioBuffer& block, const SampleCounter& offset,
                                      const SampleCounter& count, AudioCodecType format) override
    {
        lastFormat = format;
        // Checked before a byte is taken, so the failing call loses none: after 300 good frames
        // the 301st byte is still at the front for the next block.
        if (throwAfter == 0) {
            throwAfter = -1;
            throw std::runtime_error("codec failure");
        }
        SampleCounter n = std::min<SampleCounter>(count, static_cast<SampleCounter>(bytes.size()));
        if (throwAfter > 0) {
            // With throwAfter 300 and 1000 frames asked for, n becomes 300 and the countdown
            // reaches 0, so the call after this one throws.
            n = std::min(n, throwAfter);
            throwAfter -= n;
        }
        const unsigned channels = block.GetNumChannels();
        std::vector<double> values;
        for (SampleCounter i = 0; i < n; ++i) {
            // Dividing by 256 is exact in binary and gives values that 16-bit samples can hold
            // too, which is why the tests can compare with equality.
            values.insert(values.end(), channels, bytes.front() / 256.0);
            bytes.pop_front();
        }
        if (n > 0) {
            block.PutAudioToBuffer(values.data(), n, channels, false, offset, 0, n);
        }
        return n;
    }
};

// count bytes counting up from first (mod 256).
Bytes Ramp(std::size_t count, unsigned first = 1)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Counting from the default of 1 makes the first frame differ from silence; byte number
        // 256 then wraps to 0.
        bytes[i] = static_cast<unsigned char>((first + i) % 256);
    }
    return bytes;
}

class DecoderBase : public testing::Test
{
protected:
    // Runs after the member initialisers below, so decoder and source exist by now.
    DecoderBase() { decoder->ConnectMediaSource(source); }

    // Queues one compressed buffer of the own stream. To continue a ramp over several buffers,
    // first has to go on where the previous buffer stopped.
    void Feed(std::size_t count, SampleCounter position = 0, unsigned first = 1)
    {
        source->Add(Compressed(mp3, Ramp(count, first), own, position));
    }

    std::shared_ptr<const media::AudioFormat> mp3 = Format(AudioCodecType::MP3, kRate, kChannels);
    MediaStreamID own{L"own"};
    MediaStreamID other{L"other"};
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<ByteDecoder> decoder = std::make_shared<ByteDecoder>();
};

TEST_F(DecoderBase, DeliversPcm32FloatBlocksOf4608FramesFromTheFirstBufferPosition)
{
    Feed(10000, 777);
    const media::MediaBuffer first = decoder->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);
    EXPECT_EQ(AudioCodecType::PCM32Float, first.audioBuffer->GetAudioCodecType());
    EXPECT_EQ(4608, first.audioBuffer->GetNumPcmSamples());
    EXPECT_EQ(777, first.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(kRate, first.audioBuffer->GetSampleFrequency());
    EXPECT_TRUE(first.streamId == own);
    const std::vector<double> values = Interleaved(*first.audioBuffer);
    EXPECT_EQ(1 / 256.0, values[0]);
    EXPECT_EQ(4608 % 256 / 256.0, values.back());

    const media::MediaBuffer second = decoder->GetMediaData();
    ASSERT_TRUE(second.audioBuffer);
    // The position runs on by the frames delivered: 777 + 4608 = 5385.
    EXPECT_EQ(777 + 4608, second.audioBuffer->GetAudioPositionCounter());
}

// The MPEG decoder with its choice of layout in view.
TEST_F(DecoderBase, ChoosesTheMpegCodecLayoutForASuggestion)
{
    // The MP2/MP3 list: 64-bit float, 32-bit float, 32-bit integer, 16-bit integer, all interleaved.
    const struct
    {
        // suggested is the layout the caller wants delivered; decoded is the one the codec is
        // asked to write, from which the base converts where the two differ.
        AudioCodecType suggested;
        AudioCodecType decoded;
    } cases[] = {
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM16Fixed},
        {AudioCodecType::PCM8FixedU, AudioCodecType::PCM16Fixed},
        {AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Fixed},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Fixed},
        {AudioCodecType::PCM32Float, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM16FixedM, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM24FixedP, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM32FloatP, AudioCodecType::PCM64Float},
    };
    for (const auto& c : cases) {
        ProbedMpegDecoder mpeg;
        EXPECT_EQ(c.suggested, mpeg.SuggestAudioFormat(c.suggested, own)) << ToValue(c.suggested);
        EXPECT_EQ(c.decoded, mpeg._GetDecoderSampleFormat()) << ToValue(c.suggested);
        // Undefined changes nothing and asks for the suggestion in force.
        EXPECT_EQ(c.suggested, mpeg.SuggestAudioFormat(AudioCodecType::Undefined, own));
    }
}

TEST_F(DecoderBase, ChoosesTheLastListedLayoutThatHoldsTheSuggestion)
{
    using T = AudioCodecType;
    const struct
    {
        // The first entry is the fallback, and each later entry that can hold the suggestion takes
        // its place. In the last case PCM24FixedP starts from PCM16Fixed, moves to PCM32FixedP and
        // stays there, because PCM16FixedP is too narrow.
        std::vector<T> list;
        T suggested;
        T decoded;
    } cases[] = {
        // Every later entry that holds 16 bits replaces the one before.
        {{T::PCM64Float, T::PCM32Float, T::PCM32Fixed, T::Undefined}, T::PCM16Fixed, T::PCM32Fixed},
        // An integer layout never takes a float suggestion.
        {{T::PCM16Fixed, T::PCM32Fixed, T::Undefined}, T::PCM32Float, T::PCM16Fixed},
        {{T::PCM16Fixed, T::PCM64Float, T::PCM32Fixed, T::Undefined}, T::PCM32Float, T::PCM64Float},
        // 32-bit float holds 24 bits, not 32.
        {{T::PCM16Fixed, T::PCM32Float, T::Undefined}, T::PCM32Fixed, T::PCM16Fixed},
        // Another byte order or arrangement falls back to the first entry.
        {{T::PCM16Fixed, T::PCM32Fixed, T::Undefined}, T::PCM24FixedM, T::PCM16Fixed},
        {{T::PCM16Fixed, T::PCM32FixedP, T::PCM16FixedP, T::Undefined}, T::PCM24FixedP, T::PCM32FixedP},
    };
    for (const auto& c : cases) {
        ByteDecoder codec;
        codec.list = c.list;
        EXPECT_EQ(c.suggested, codec.SuggestAudioFormat(c.suggested, own));
        EXPECT_EQ(c.decoded, codec._GetDecoderSampleFormat()) << ToValue(c.suggested);
    }
}

TEST_F(DecoderBase, AnswersAndTakesSuggestionsOnlyForItsStreamBeforeTheFirstBlock)
{
    // With no suggestion made yet the query has nothing to report, and a compressed type such as
    // MP3 is refused with the same answer.
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::Undefined, own));
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::MP3, own));
    // The first suggestion adopts its stream.
    EXPECT_EQ(AudioCodecType::PCM16Fixed, decoder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, own));
    // Once a stream is adopted, a suggestion or query from another stream, or a query with an
    // empty id, gets Undefined. The own stream's query after them shows that the choice has not
    // moved.
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::PCM32Fixed, other));
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::Undefined, other));
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::Undefined, {}));
    EXPECT_EQ(AudioCodecType::PCM16Fixed, decoder->SuggestAudioFormat(AudioCodecType::Undefined, own));

    Feed(5000);
    ASSERT_TRUE(decoder->GetMediaData().audioBuffer);
    // After the first block the layout is fixed: the suggestion is refused, and the next block
    // keeps the 16-bit layout.
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::PCM32Fixed, own));
    const media::MediaBuffer next = decoder->GetMediaData();
    ASSERT_TRUE(next.audioBuffer);
    EXPECT_EQ(AudioCodecType::PCM16Fixed, next.audioBuffer->GetAudioCodecType());
    EXPECT_EQ(AudioCodecType::PCM16Fixed, decoder->lastFormat);
}

TEST_F(DecoderBase, TakesBlockSizesForItsOwnStreamFromTheNextBlock)
{
    // A call returns the size in force after it. An empty id leaves the default of 4608, another
    // stream's request leaves 1000, and 0 merely asks.
    EXPECT_EQ(4608, decoder->SuggestAudioBufferSampleSize(1000, {}));
    EXPECT_EQ(1000, decoder->SuggestAudioBufferSampleSize(1000, own));  // adopts the stream
    EXPECT_EQ(1000, decoder->SuggestAudioBufferSampleSize(2000, other));
    EXPECT_EQ(1000, decoder->SuggestAudioBufferSampleSize(0, own));

    Feed(5000, 100);
    const media::MediaBuffer first = decoder->GetMediaData();
    // Unlike the sample layout, the size may change between blocks: the second block shrinks to
    // 500 but starts after the 1000 frames of the first, at 100 + 1000 = 1100.
    EXPECT_EQ(500, decoder->SuggestAudioBufferSampleSize(500, own));
    const media::MediaBuffer second = decoder->GetMediaData();
    ASSERT_TRUE(first.audioBuffer && second.audioBuffer);
    EXPECT_EQ(1000, first.audioBuffer->GetNumPcmSamples());
    EXPECT_EQ(500, second.audioBuffer->GetNumPcmSamples());
    EXPECT_EQ(1100, second.audioBuffer->GetAudioPositionCounter());
}

TEST_F(DecoderBase, PassesOtherStreamsThroughAndGoesOnWithoutAGap)
{
    decoder->SuggestAudioBufferSampleSize(4000, own);
    // These 3000 frames do not fill a block of 4000, so the other stream's buffer comes out ahead
    // of them.
    Feed(3000, 50, 1);
    source->Add(Compressed(mp3, Ramp(100), other));
    // The position 999999 must be ignored: positions count on from the 50 of the first buffer. The
    // ramps start at 3001 and 6001, so the byte values run on over the buffers.
    Feed(3000, 999999, 1 + 3000);
    Feed(2000, 999999, 1 + 6000);

    const media::MediaBuffer passed = decoder->GetMediaData();
    EXPECT_TRUE(passed.streamId == other);
    ASSERT_TRUE(passed.audioBuffer);
    EXPECT_EQ(100u, passed.audioBuffer->GetDataSize());

    std::vector<double> all;
    SampleCounter expected = 50;
    // 3000 + 3000 + 2000 frames make exactly two blocks of 4000, at positions 50 and 4050.
    for (int i = 0; i < 2; ++i) {
        const media::MediaBuffer block = decoder->GetMediaData();
        ASSERT_TRUE(block.audioBuffer);
        EXPECT_EQ(expected, block.audioBuffer->GetAudioPositionCounter());
        expected += block.audioBuffer->GetNumPcmSamples();
        const auto values = Interleaved(*block.audioBuffer);
        all.insert(all.end(), values.begin(), values.end());
    }
    ASSERT_EQ(8000u * kChannels, all.size());
    for (std::size_t frame = 0; frame < 8000; ++frame) {
        // A byte lost or repeated where two buffers meet would shift the values after it; frame
        // 3000, the first of the second buffer, must be 3001 % 256 = 185.
        ASSERT_EQ((1 + frame) % 256 / 256.0, all[frame * kChannels]) << frame;
    }
}

TEST_F(DecoderBase, DeliversThePartialLastBlockAtTheEndOfTheStream)
{
    Feed(5000, 10);
    const media::MediaBuffer full = decoder->GetMediaData();
    const media::MediaBuffer last = decoder->GetMediaData();
    ASSERT_TRUE(full.audioBuffer && last.audioBuffer);
    EXPECT_EQ(4608, full.audioBuffer->GetNumPcmSamples());
    // 5000 - 4608 = 392 frames are left when the source ends; the block is cut to them instead of
    // being filled up with silence.
    EXPECT_EQ(392, last.audioBuffer->GetNumPcmSamples());
    EXPECT_EQ(10 + 4608, last.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(5000 % 256 / 256.0, Interleaved(*last.audioBuffer).back());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(decoder->GetMediaData().IsEmpty());
    }
}

TEST_F(DecoderBase, DeliversABlockEndedByTheCodecWholeWithASilentTail)
{
    decoder->SuggestAudioBufferSampleSize(1000, own);
    // The first codec call writes 300 frames of the block and the next one throws.
    decoder->throwAfter = 300;
    Feed(2000, 0);
    Feed(1000, 0, 2001);
    const media::MediaBuffer broken = decoder->GetMediaData();
    ASSERT_TRUE(broken.audioBuffer);
    ASSERT_EQ(1000, broken.audioBuffer->GetNumPcmSamples());
    const auto values = Interleaved(*broken.audioBuffer);
    EXPECT_EQ(300 % 256 / 256.0, values[299 * kChannels]);
    // The exception does not leave GetMediaData: the block keeps its 1000 frames, and those the
    // codec did not write are zero.
    for (std::size_t i = 300 * kChannels; i < values.size(); ++i) {
        ASSERT_EQ(0.0, values[i]) << i;
    }
    const media::MediaBuffer next = decoder->GetMediaData();
    ASSERT_TRUE(next.audioBuffer);
    // The position counts the whole block, silence included, while the data goes on with the byte
    // after the last decoded one, 301 % 256 = 45.
    EXPECT_EQ(1000, next.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(301 % 256 / 256.0, Interleaved(*next.audioBuffer)[0]);
}

TEST_F(DecoderBase, ConvertsIntoAPlanarLayout)
{
    ASSERT_EQ(AudioCodecType::PCM32FloatP, decoder->SuggestAudioFormat(AudioCodecType::PCM32FloatP, own));
    decoder->SuggestAudioBufferSampleSize(100, own);
    Feed(250);
    for (SampleCounter start : {0, 100, 200}) {
        const media::MediaBuffer block = decoder->GetMediaData();
        ASSERT_TRUE(block.audioBuffer);
        EXPECT_EQ(AudioCodecType::PCM32FloatP, block.audioBuffer->GetAudioCodecType());
        EXPECT_EQ(start, block.audioBuffer->GetAudioPositionCounter());
        // Planar means all frames of the first channel, then all of the second, so the second
        // plane starts at this block's own frame count, 50 in the last block.
        const auto* planes = reinterpret_cast<const float*>(block.audioBuffer->GetMemoryPtr());
        const SampleCounter frames = block.audioBuffer->GetNumPcmSamples();
        for (SampleCounter i = 0; i < frames; ++i) {
            ASSERT_EQ(static_cast<float>((1 + start + i) / 256.0), planes[i]);
            ASSERT_EQ(static_cast<float>((1 + start + i) / 256.0), planes[frames + i]);
        }
    }
    // No listed entry is planar, so the codec wrote the fallback, the list's first entry, and the
    // base converted it.
    EXPECT_EQ(AudioCodecType::PCM64Float, decoder->lastFormat);
}

TEST_F(DecoderBase, LeavesBuffersItCannotSetUpFromUnchanged)
{
    media::MediaBuffer noFormat;
    // The first buffer has no audio format and the second no stream id, either of which keeps the
    // decoder from setting up.
    noFormat.audioBuffer = media::AudioBuffer::Allocate();
    noFormat.streamId = own;
    source->Add(noFormat);
    source->Add(Compressed(mp3, Ramp(10), MediaStreamID()));
    EXPECT_EQ(noFormat.audioBuffer, decoder->GetMediaData().audioBuffer);
    const media::MediaBuffer noStream = decoder->GetMediaData();
    EXPECT_TRUE(noStream.audioBuffer && noStream.streamId.IsCleared());
    EXPECT_TRUE(decoder->bytes.empty());
    // Still not set up: a suggestion is taken.
    EXPECT_EQ(AudioCodecType::PCM16Fixed, decoder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, own));
}

TEST_F(DecoderBase, ResetsTheCodecOnlyForAnotherSource)
{
    Feed(100, 0, 7);
    source->Add(Compressed(mp3, Ramp(10), other));
    Feed(5000, 0, 107);
    const int resets = decoder->resets;
    EXPECT_TRUE(decoder->GetMediaData().streamId == other);  // 100 frames wait in the block

    // Connecting the same source again must keep the 100 waiting frames; if they were dropped, the
    // block would begin with 107 instead of 7.
    decoder->ConnectMediaSource(source);
    EXPECT_EQ(resets, decoder->resets);
    const media::MediaBuffer block = decoder->GetMediaData();
    ASSERT_TRUE(block.audioBuffer);
    EXPECT_EQ(7 / 256.0, Interleaved(*block.audioBuffer)[0]);

    // Another source starts from nothing: one more reset, and the undecoded bytes are gone.
    decoder->ConnectMediaSource(std::make_shared<ScriptedSource>());
    EXPECT_EQ(resets + 1, decoder->resets);
    EXPECT_TRUE(decoder->bytes.empty());
}

TEST_F(DecoderBase, ResetForgetsConnectionStreamAndChoices)
{
    decoder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, own);
    decoder->SuggestAudioBufferSampleSize(100, own);
    decoder->Reset();
    EXPECT_FALSE(decoder->QueryMediaSource());
    EXPECT_TRUE(decoder->GetMediaData().IsNull());
    EXPECT_EQ(AudioCodecType::Undefined, decoder->SuggestAudioFormat(AudioCodecType::Undefined, own));
    EXPECT_EQ(4608, decoder->SuggestAudioBufferSampleSize(0, other));
    decoder->ConnectMediaSource(source);
    source->Add(Compressed(mp3, Ramp(5000), other));
    const media::MediaBuffer block = decoder->GetMediaData();
    ASSERT_TRUE(block.audioBuffer);
    EXPECT_EQ(AudioCodecType::PCM32Float, block.audioBuffer->GetAudioCodecType());
    EXPECT_TRUE(block.streamId == other);
}

}  // namespace
