// The stream encoder base over a codec that holds samples back like a real one: every `frame` samples it
// has taken make one block, and a flush hands out the rest.
#include "codecs/stream/audio_encoder_base.h"

#include "codecs/mpeg/audio_encoder_mpeg1.h"
#include "codecs/stream_codec_test_support.h"

#include <gtest/gtest.h>

namespace {

using media::AudioCodecType;
using media::MediaStreamID;
using media::SampleCounter;
using namespace streamtest;

constexpr unsigned kEncoderRate = 48000;

// Takes at most `chunk` frames a call. Each block holds, as doubles, the first channel of the `frame`
// frames it stands for; the position advances by the frames a block holds.
class FramingEncoder : public media::AudioEncoderBase
{
public:
    using media::AudioEncoderBase::_encoderInputFormat;

    std::vector<AudioCodecType> list = {AudioCodecType::PCM64Float, AudioCodecType::PCM16Fixed,
                                        AudioCodecType::Undefined};
    // chunk and frame are independent: chunk limits what one call takes, frame is the size of a
    // block. A chunk smaller than the input makes the base call again with a larger offset.
    SampleCounter chunk = 100;
    std::size_t frame = 100;
    std::vector<double> held;      // first channel, not handed out yet
    std::vector<double> received;  // every sample taken, interleaved, as doubles
    std::vector<AudioCodecType> inputTypes;
    int resets = 0;
    int flushes = 0;

protected:
    void _CleanupEncoder() override { held.clear(); }
    bool _SetupEncoder(const media::AudioFormat& format) override
    {
        held.clear();
        // Any codec but MP2 is refused, which gives the tests a failing setup.
        return format.GetCodecType() == AudioCodecType::MP2;
    }
    void _ResetEncoderState() override
    {
        ++resets;
        held.clear();
    }
    const AudioCodecType* _GetSupportedSampleFormatList() override { return list.data(); }
    SampleCounter _AddSamplesToEncoder(const media::AudioBuffer& input, SampleCounter offset) override
    {
        inputTypes.push_back(input.GetAudioCodecType());
        const std::vector<double> all = Interleaved(input);
        const unsigned channels = input.GetNumChannels();
        // 350 frames go in as 100, 100, 100 and 50; the return value tells the base how far to
        // move the offset.
        const SampleCounter n = std::min(chunk, input.GetNumPcmSamples() - offset);
        for (SampleCounter i = offset; i < offset + n; ++i) {
            held.push_back(all[static_cast<std::size_t>(i) * channels]);
            received.insert(received.end(), all.begin() + i * channels, all.begin() + (i + 1) * channels);
        }
        return n;
    }
    media::AudioBufferPtr _GetDataFromEncoder() override
    {
        // A flushed remainder goes first. Moving it out leaves the member null, so it is handed
        // out once.
        if (_flushed) {
            return std::move(_flushed);
        }
        return held.size() >= frame ? _Take(frame) : nullptr;
    }
    void _FlushEncoder() override
    {
        ++flushes;
        // The remainder may be shorter than a usual block. With nothing held, the flush leaves no
        // block behind.
        if (!held.empty()) {
            _flushed = _Take(held.size());
        }
    }

private:
    media::AudioBufferPtr _Take(std::size_t count)
    {
        media::AudioBufferPtr block =
            _CreateOutputAudioBuffer(static_cast<unsigned long>(count * sizeof(double)));
        std::memcpy(block->GetMemoryPtr(), held.data(), count * sizeof(double));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
        // Advanced after the block is created, so that a block carries the position of its first
        // frame: 0, then 100, then 200.
        _position += static_cast<SampleCounter>(count);
        return block;
    }

    media::AudioBufferPtr _flushed;
};

std::vector<double> BlockValues(const media::AudioBuffer& block)
{
    std::vector<double> values(block.GetDataSize() / sizeof(double));
    std::memcpy(values.data(), block.GetMemoryPtr(), values.size() * sizeof(double));
    return values;
}

// Interleaved frames whose first channel counts up from first and whose second is its negative.
std::vector<double> Counting(std::size_t frames, double first = 0, unsigned channels = 2)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = (first + static_cast<double>(i)) / 32768;
        // Multiples of 1/32768 below 1 are exact in 16-bit, 32-bit float and double samples, so a
        // conversion leaves them equal. The negative second channel would show swapped channels.
        out.push_back(v);
        if (channels > 1) {
            out.push_back(-v);
        }
    }
    return out;
}

class EncoderBase : public testing::Test
{
protected:
    void SetUp() override
    {
        // In SetUp rather than a constructor, because ASSERT macros need a function that returns
        // void.
        ASSERT_TRUE(encoder->SetupAudioEncoder(Format(AudioCodecType::MP2, kEncoderRate, 2)));
        encoder->ConnectMediaSource(source);
    }

    void Feed(std::size_t frames, double first = 0, AudioCodecType type = AudioCodecType::PCM64Float)
    {
        source->Add(Pcm(type, kEncoderRate, 2, Counting(frames, first), own));
    }

    MediaStreamID own{L"own"};
    MediaStreamID other{L"other"};
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<FramingEncoder> encoder = std::make_shared<FramingEncoder>();
};

TEST_F(EncoderBase, RecordsTheAnnouncedInputTypeOfItsStream)
{
    auto fresh = std::make_shared<FramingEncoder>();
    EXPECT_EQ(AudioCodecType::Undefined, fresh->SuggestAudioFormat(AudioCodecType::Undefined, own));
    EXPECT_EQ(AudioCodecType::Undefined, fresh->SuggestAudioFormat(AudioCodecType::MP3, own));
    EXPECT_EQ(AudioCodecType::PCM16Fixed, fresh->SuggestAudioFormat(AudioCodecType::PCM16Fixed, own));
    // With no stream selected, a query from another id is answered too; after the selection that
    // id gets Undefined and the recorded type stays.
    EXPECT_EQ(AudioCodecType::PCM16Fixed, fresh->SuggestAudioFormat(AudioCodecType::Undefined, other));
    fresh->SelectStreamToProcess(own, media::MediaType::Audio);
    EXPECT_EQ(AudioCodecType::Undefined, fresh->SuggestAudioFormat(AudioCodecType::PCM32Float, other));
    EXPECT_EQ(AudioCodecType::PCM16Fixed, fresh->SuggestAudioFormat(AudioCodecType::Undefined, own));
    // The suggested block size is not taken up: the answer is 0.
    EXPECT_EQ(0, fresh->SuggestAudioBufferSampleSize(1000, own));
}

// The MPEG encoder with its choice of input layout in view.
class ProbedMpegEncoder : public media::AudioEncoderMpeg1
{
public:
    using media::AudioEncoderMpeg1::_encoderInputFormat;
};

TEST_F(EncoderBase, ChoosesTheInputLayoutByEffectiveBits)
{
    using T = AudioCodecType;
    const std::vector<T> mpeg = {T::PCM64Float, T::PCM16Fixed, T::Undefined};
    // 32-bit float counts as 24 bits here. PCM24FixedM thus fits PCM32Float and PCM24Fixed equally
    // well and gets the earlier one, while 32 integer bits need PCM64Float.
    const std::vector<T> wide = {T::PCM32Float, T::PCM16Fixed, T::PCM24Fixed, T::PCM64Float, T::Undefined};
    const struct
    {
        const std::vector<T>* list;  // null: the MPEG encoder's own
        T suggested;
        T chosen;
    } cases[] = {
        {nullptr, T::Undefined, T::PCM64Float},
        {nullptr, T::PCM8FixedU, T::PCM16Fixed},
        {nullptr, T::PCM16Fixed, T::PCM16Fixed},
        {nullptr, T::PCM16FixedP, T::PCM16Fixed},
        {nullptr, T::PCM24Fixed, T::PCM64Float},
        {nullptr, T::PCM32Float, T::PCM64Float},
        {&mpeg, T::PCM16FixedM, T::PCM16Fixed},
        // The smallest layout that holds the bits; a tie keeps the earlier entry.
        {&wide, T::PCM8FixedU, T::PCM16Fixed},
        {&wide, T::PCM24FixedM, T::PCM32Float},
        {&wide, T::PCM32Fixed, T::PCM64Float},
        {&wide, T::Undefined, T::PCM64Float},
    };
    for (const auto& c : cases) {
        std::shared_ptr<media::AudioEncoderBase> encoder;
        T chosen = T::Undefined;
        // FramingEncoder accepts MP2 alone, while the MPEG encoder is set up for MP3.
        const auto format = Format(c.list ? T::MP2 : T::MP3, 44100, 2);
        if (c.list) {
            auto framing = std::make_shared<FramingEncoder>();
            framing->list = *c.list;
            // The suggestion has to come before the setup, which makes the choice.
            framing->SuggestAudioFormat(c.suggested, own);
            ASSERT_TRUE(framing->SetupAudioEncoder(format));
            chosen = framing->_encoderInputFormat;
        } else {
            auto probed = std::make_shared<ProbedMpegEncoder>();
            probed->SuggestAudioFormat(c.suggested, own);
            ASSERT_TRUE(probed->SetupAudioEncoder(format));
            chosen = probed->_encoderInputFormat;
        }
        EXPECT_EQ(c.chosen, chosen) << ToValue(c.suggested);
    }
    auto empty = std::make_shared<FramingEncoder>();
    // A list with nothing before the terminator offers no input layout, so the setup fails and
    // leaves no encoder format.
    empty->list = {T::Undefined};
    EXPECT_FALSE(empty->SetupAudioEncoder(Format(T::MP2, kEncoderRate, 2)));
    EXPECT_FALSE(empty->QueryEncoderAudioFormat());
}

TEST_F(EncoderBase, PullsNothingBeforeItIsSetUp)
{
    auto fresh = std::make_shared<FramingEncoder>();
    fresh->ConnectMediaSource(source);
    // The source has data ready, so the null answers come from the encoder; pulls at 0 shows that
    // no input was taken and lost.
    Feed(500);
    EXPECT_TRUE(fresh->GetMediaData().IsNull());
    EXPECT_FALSE(fresh->SetupAudioEncoder(nullptr));
    EXPECT_FALSE(fresh->SetupAudioEncoder(Format(AudioCodecType::MP3, kEncoderRate, 2)));
    EXPECT_TRUE(fresh->GetMediaData().IsNull());
    EXPECT_EQ(0, source->pulls);
}

TEST_F(EncoderBase, DeliversTheBlocksOfOneInputInOrderBeforePullingAgainAndFlushesAtTheEnd)
{
    Feed(350);
    for (SampleCounter position : {0, 100, 200}) {
        const media::MediaBuffer block = encoder->GetMediaData();
        ASSERT_TRUE(block.audioBuffer);
        EXPECT_TRUE(block.streamId == own);
        EXPECT_EQ(AudioCodecType::MP2, block.audioBuffer->GetAudioCodecType());
        EXPECT_EQ(position, block.audioBuffer->GetAudioPositionCounter());
        EXPECT_EQ(static_cast<double>(position) / 32768, BlockValues(*block.audioBuffer)[0]);
        // All three blocks come from the one pull: the source is asked again after the finished
        // blocks are gone.
        EXPECT_EQ(1, source->pulls);
    }
    // The source's end brings out the 50 frames the codec held, at the next position.
    const media::MediaBuffer tail = encoder->GetMediaData();
    ASSERT_TRUE(tail.audioBuffer);
    EXPECT_EQ(300, tail.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(50u, BlockValues(*tail.audioBuffer).size());
    EXPECT_EQ(1, encoder->flushes);
    // The end is flushed once; asking again gives empty buffers and leaves the count at 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(encoder->GetMediaData().IsEmpty());
    }
    EXPECT_EQ(1, encoder->flushes);

    // More PCM of the stream starts the codec anew, and the positions go on.
    const int resets = encoder->resets;
    Feed(100, 1000);
    const media::MediaBuffer more = encoder->GetMediaData();
    EXPECT_EQ(resets + 1, encoder->resets);
    ASSERT_TRUE(more.audioBuffer);
    // The tail moved the position by its real 50 frames, so the next block starts at 300 + 50 =
    // 350 although the codec was reset.
    EXPECT_EQ(350, more.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(1000.0 / 32768, BlockValues(*more.audioBuffer)[0]);
}

TEST_F(EncoderBase, FlushesNothingForAStreamWithoutSamples)
{
    // The codec has been given nothing, so the source's end does not flush it.
    EXPECT_TRUE(encoder->GetMediaData().IsEmpty());
    EXPECT_EQ(0, encoder->flushes);
    // The end of another stream is not the end of the own one.
    Feed(30);
    // A stream id without an audio buffer marks the end of that stream. It is passed on, and the
    // 30 frames of the own stream stay held until the source itself runs out.
    media::MediaBuffer otherEnd;
    otherEnd.streamId = other;
    source->Add(otherEnd);
    EXPECT_TRUE(encoder->GetMediaData().streamId == other);
    EXPECT_EQ(0, encoder->flushes);
    const media::MediaBuffer tail = encoder->GetMediaData();
    EXPECT_EQ(1, encoder->flushes);
    ASSERT_TRUE(tail.audioBuffer);
    EXPECT_EQ(30u, BlockValues(*tail.audioBuffer).size());
}

TEST_F(EncoderBase, PassesOtherStreamsAndNonPcmThroughUntouched)
{
    // 60 frames are too few for a block, so the two buffers that are not encoded come out before
    // the first block does.
    Feed(60, 0);
    source->Add(Pcm(AudioCodecType::PCM64Float, kEncoderRate, 2, Counting(500, 5000), other));
    source->Add(Compressed(Format(AudioCodecType::MP3, kEncoderRate, 2), Bytes(100, 1), own));
    Feed(60, 60);
    EXPECT_TRUE(encoder->GetMediaData().streamId == other);
    const media::MediaBuffer compressed = encoder->GetMediaData();
    ASSERT_TRUE(compressed.audioBuffer);
    EXPECT_EQ(AudioCodecType::MP3, compressed.audioBuffer->GetAudioCodecType());
    const media::MediaBuffer block = encoder->GetMediaData();
    ASSERT_TRUE(block.audioBuffer);
    // The block joins both own PCM buffers, frames 0 to 59 and 60 to 99, as if nothing had come
    // between them.
    EXPECT_EQ(Counting(100, 0, 1), BlockValues(*block.audioBuffer));
    // 120 frames of two channels: 240 samples, none from the buffers passed through.
    EXPECT_EQ(240u, encoder->received.size());
}

TEST_F(EncoderBase, ConvertsOtherLayoutsAndChannelCountsForTheCodec)
{
    // 16-bit input reaches a 16-bit codec as it is; planar float and mono are converted, the missing
    // channel silent.
    auto sixteen = std::make_shared<FramingEncoder>();
    sixteen->SuggestAudioFormat(AudioCodecType::PCM16Fixed, own);
    ASSERT_TRUE(sixteen->SetupAudioEncoder(Format(AudioCodecType::MP2, kEncoderRate, 2)));
    sixteen->ConnectMediaSource(source);
    // Each buffer of 100 frames fills one block, so each GetMediaData takes in one of the three.
    source->Add(Pcm(AudioCodecType::PCM16Fixed, kEncoderRate, 2, Counting(100), own));
    source->Add(Pcm(AudioCodecType::PCM32FloatP, kEncoderRate, 2, Counting(100, 100), own));
    source->Add(Pcm(AudioCodecType::PCM16Fixed, kEncoderRate, 1, Counting(100, 200, 1), own));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sixteen->GetMediaData().audioBuffer);
    }
    EXPECT_EQ(3u, sixteen->inputTypes.size());
    // One codec call for each buffer, each in the 16-bit layout chosen at setup, whatever the
    // source delivered.
    for (AudioCodecType type : sixteen->inputTypes) {
        EXPECT_EQ(AudioCodecType::PCM16Fixed, type);
    }
    std::vector<double> expected = Counting(200);
    for (const double v : Counting(100, 200, 1)) {
        // The mono buffer fills the first channel, and the second is silent rather than a copy.
        expected.push_back(v);
        expected.push_back(0);
    }
    EXPECT_EQ(expected, sixteen->received);
}

TEST_F(EncoderBase, ClearingAndResettingDropQueuedBlocksAndPositions)
{
    // 300 frames make three blocks; one is taken, and the other two must not show up after the
    // clearing.
    Feed(300);
    ASSERT_TRUE(encoder->GetMediaData().audioBuffer);
    // The clearing keeps setup and source, as the next block shows, but positions start again at
    // 0.
    encoder->ClearProcessingState();
    Feed(100, 7);
    const media::MediaBuffer afterClear = encoder->GetMediaData();
    ASSERT_TRUE(afterClear.audioBuffer);
    EXPECT_EQ(0, afterClear.audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(7.0 / 32768, BlockValues(*afterClear.audioBuffer)[0]);

    encoder->Reset();
    // Reset goes further and forgets the encoder format and the source as well, so the encoder
    // gives null buffers until it is set up and connected again.
    EXPECT_FALSE(encoder->QueryEncoderAudioFormat());
    EXPECT_FALSE(encoder->QueryMediaSource());
    EXPECT_TRUE(encoder->GetMediaData().IsNull());
    EXPECT_EQ(AudioCodecType::Undefined, encoder->SuggestAudioFormat(AudioCodecType::Undefined, other));
}

}  // namespace
