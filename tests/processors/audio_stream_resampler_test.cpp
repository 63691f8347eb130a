/*
 * Checks a pull-driven converter from 48 kHz to 44.1 kHz that works through libsoxr. A generated
 * source supplies blocks of 480 frames, and a pull on the resampler draws as many of them as it
 * needs for an output block of 1024 frames. Results are judged by the quality of a 1 kHz tone, by
 * equality with libsoxr called directly, or by position and level. The usual order is to select
 * the stream, suggest a sample type, set up the rates, connect the source and then pull; several
 * tests disturb that order in mid-stream to see what restarts, what passes through and what is
 * refused.
 */
#include "processors/audio_stream_resampler.h"

#include "chain_test_util.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace processors_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;
using media::MediaType;

namespace {

// Couples one source to one resampler under a shared stream id. With the source's type and channel
// count left at their defaults, the source delivers what the resampler is set up for; giving them
// makes the resampler convert its input first.
struct Chain
{
    // Must stay above `source`: members are initialised in declaration order, and the source is
    // built with this id.
    MediaStreamID stream{L"link-1"};
    std::shared_ptr<SineSource> source;
    std::shared_ptr<media::IAudioStreamResampler> resampler = media::CreateAudioStreamResampler();

    // The mixer's calling order, with a source of 480-frame blocks at 48 kHz.
    Chain(AudioCodecType type, unsigned channels, double amplitude = 0.5, SampleCounter firstPosition = 0,
          double offset = 0.0, AudioCodecType sourceType = AudioCodecType::Undefined,
          unsigned sourceChannels = 0)
        : source(std::make_shared<SineSource>(stream,
                                              sourceType == AudioCodecType::Undefined ? type : sourceType,
                                              sourceChannels == 0 ? channels : sourceChannels, 48000, 480,
                                              1000.0, amplitude, firstPosition, offset))
    {
        // Selected before the type is suggested, because a suggestion for a stream other than the
        // selected one is refused.
        resampler->SelectStreamToProcess(stream, MediaType::Audio);
        resampler->SuggestAudioFormat(type, stream);
        EXPECT_TRUE(resampler->SetupResampling(channels, 48000, 44100));
        resampler->ConnectMediaSource(source);
    }

    // The frames of channel c of the next n produced blocks.
    std::vector<double> Channel(unsigned c, int blocks)
    {
        std::vector<double> out;
        for (int i = 0; i < blocks; ++i) {
            MediaBuffer b = resampler->GetMediaData();
            if (!b.audioBuffer) {
                // The fatal ASSERT macros need a function that returns void, so the failure is
                // recorded here and the caller gets the frames collected so far.
                ADD_FAILURE() << "no block " << i;
                break;
            }
            const unsigned channels = b.audioBuffer->GetNumChannels();
            const std::vector<double> v = Values(*b.audioBuffer);
            // Values are interleaved: with two channels, frame 3 of channel 1 is v[7].
            for (size_t f = 0; f < v.size() / channels; ++f) {
                out.push_back(v[f * channels + c]);
            }
        }
        return out;
    }
};

}  // namespace

TEST(AudioStreamResampler, SineComesOutAtTheNewRateInWholeBlocksWithItsFrequency)
{
    Chain chain(AudioCodecType::PCM32Float, 2);
    std::vector<double> left;
    // 44 blocks of 1024 are 45056 frames, a little over one second of output.
    for (int i = 0; i < 44; ++i) {
        MediaBuffer b = chain.resampler->GetMediaData();
        ASSERT_TRUE(b.audioBuffer);
        EXPECT_EQ(b.audioBuffer->GetNumPcmSamples(), 1024);
        EXPECT_EQ(b.audioBuffer->GetSampleFrequency(), 44100u);
        EXPECT_EQ(b.audioBuffer->GetNumChannels(), 2u);
        EXPECT_EQ(b.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(b.streamId, chain.stream);
        const std::vector<double> v = Values(*b.audioBuffer);
        for (size_t f = 0; f < 1024; ++f) {
            left.push_back(v[2 * f]);
        }
    }
    // Only as many source blocks as the output needed: about 1024 × 44 frames at 44.1 kHz.
    EXPECT_LE(chain.source->pulls, 44 * 1024 / 441 + 3);
    EXPECT_GE(ToneSnrDb(left, 1000.0, 44100.0, 2205), 90.0);
}

TEST(AudioStreamResampler, MatchesLibsoxrCalledDirectlyBitForBit)
{
    Chain chain(AudioCodecType::PCM32Float, 2, 0.7);
    const std::vector<double> ours = chain.Channel(1, 40);

    // The same input through libsoxr with the engine's recipe: high quality, fixed ratio, one thread.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(48000, 44100, 2, &error, &io, &quality, &runtime);
    ASSERT_EQ(error, nullptr);
    // A fresh source with the chain's settings, since the chain's own has already moved on. Both
    // runs thus see the same samples in the same 480-frame blocks.
    SineSource input(chain.stream, AudioCodecType::PCM32Float, 2, 48000, 480, 1000.0, 0.7);
    std::vector<double> direct;
    // Room for 2048 stereo frames. One input block makes about 441, so the space for output does
    // not hold input back.
    std::vector<float> out(2 * 2048);
    while (direct.size() < ours.size()) {
        MediaBuffer b = input.GetMediaData();
        size_t used = 0, made = 0;
        ASSERT_EQ(soxr_process(soxr, b.audioBuffer->GetMemoryPtr(), 480, &used, out.data(), 2048, &made),
                  nullptr);
        for (size_t f = 0; f < made; ++f) {
            // Takes the right channel, the one Channel(1, 40) collected above.
            direct.push_back(out[2 * f + 1]);
        }
    }
    soxr_delete(soxr);

    // The loop stops after a whole libsoxr call and may overshoot, so the surplus beyond 40 × 1024
    // = 40960 frames is cut off. Widening a float to double loses nothing, which makes the
    // comparison exact.
    direct.resize(ours.size());
    EXPECT_EQ(ours, direct);
}

namespace {

// What a step does to the chain just before its single pull.
enum class Act
{
    None,
    Inject,
    ClearState,
    ConnectSame,
    ConnectOther,
    Resetup,
    Reset,
};
// The block queued in the source for Act::Inject; steps with another action leave it at Nothing.
enum class In
{
    Nothing,
    Foreign,
    NoAudio,
    ClearedId,
    NoFrames,
};
// How the pull must end: with 1024 resampled frames, with the injected block itself, or with a
// null buffer.
enum class Got
{
    Produced,
    PassedThrough,
    Empty,
};
// The position the next input block of the source has, at the output rate.
constexpr SampleCounter FromNextInput = -1;

// One step of a case: an action, then one pull and its expected outcome. `position` and `fresh`
// are checked for Got::Produced and ignored otherwise.
struct Pull
{
    Act act;
    In in;
    Got got;
    SampleCounter position = 0;
    // The engine started afresh for this block: its first frames are the filter's start-up, not the
    // steady level of the input.
    bool fresh = false;
};

MediaBuffer Injected(In kind, const MediaStreamID& own)
{
    MediaBuffer b;
    switch (kind) {
    case In::Foreign:
        // 960 values over two channels are 480 frames. Their level of 0.25 differs from the
        // source's 0.5, so a foreign block mixed into the output would break the level check of
        // the next steady pull.
        b.audioBuffer = Block(AudioCodecType::PCM32Float, 2, std::vector<double>(960, 0.25));
        b.streamId = MediaStreamID(L"other");
        break;
    case In::NoAudio:
        b.streamId = own;
        break;
    case In::ClearedId:
        b.audioBuffer = Block(AudioCodecType::PCM32Float, 2, std::vector<double>(960, 0.25));
        break;
    case In::NoFrames:
        // The buffer exists but has no frames, unlike NoAudio, where there is no buffer at all.
        // The first ends the call empty, the second is passed through.
        b.audioBuffer = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 2), SampleCounter(0));
        b.streamId = own;
        break;
    case In::Nothing:
        break;
    }
    return b;
}

}  // namespace

TEST(AudioStreamResampler, PositionsPassThroughAndRestarts)
{
    const struct
    {
        const char* what;
        // Position of the source's first frame at 48 kHz. 48000 becomes 48000 × 44100 / 48000 =
        // 44100 at the output, and each further block adds 1024: 45124, then 46148. A foreign
        // block pulled first after set-up fixes the run's position at 0 instead, whatever the
        // source's own position is.
        SampleCounter start;
        // The steps share one chain, so a step builds on the state the earlier ones left. Blocks
        // passed through in between do not move the output position: the next produced block goes
        // on where the last one ended.
        std::vector<Pull> pulls;
    } cases[] = {
        {"positions follow the first input block",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true},
          {Act::None, In::Nothing, Got::Produced, 45124},
          {Act::None, In::Nothing, Got::Produced, 46148}}},
        {"foreign, audio-less and cleared-id blocks pass and the output waits",
         0,
         {{Act::None, In::Nothing, Got::Produced, 0, true},
          {Act::Inject, In::Foreign, Got::PassedThrough},
          {Act::None, In::Nothing, Got::Produced, 1024},
          {Act::Inject, In::NoAudio, Got::PassedThrough},
          {Act::Inject, In::ClearedId, Got::PassedThrough},
          {Act::None, In::Nothing, Got::Produced, 2048}}},
        {"a block of no frames ends the call empty",
         0,
         {{Act::None, In::Nothing, Got::Produced, 0, true},
          {Act::Inject, In::NoFrames, Got::Empty},
          {Act::None, In::Nothing, Got::Produced, 1024}}},
        {"a pass-through right after set-up leaves the position at 0",
         48000,
         {{Act::Inject, In::Foreign, Got::PassedThrough},
          {Act::None, In::Nothing, Got::Produced, 0, true},
          {Act::None, In::Nothing, Got::Produced, 1024}}},
        {"clearing the state restarts the engine at the next input block",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true},
          {Act::ClearState, In::Nothing, Got::Produced, FromNextInput, true}}},
        {"connecting the same source again changes nothing",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true},
          {Act::ConnectSame, In::Nothing, Got::Produced, 45124}}},
        {"connecting another source restarts the engine",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true},
          {Act::ConnectOther, In::Nothing, Got::Produced, 88200, true}}},
        {"a new set-up restarts the engine",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true},
          {Act::Resetup, In::Nothing, Got::Produced, FromNextInput, true}}},
        {"reset drops the source",
         48000,
         {{Act::None, In::Nothing, Got::Produced, 44100, true}, {Act::Reset, In::Nothing, Got::Empty}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A constant level, so a restarted engine shows in its start-up frames.
        Chain chain(AudioCodecType::PCM32Float, 2, 0.0, c.start, 0.5);
        // Follows the source the resampler reads at the moment. After ConnectOther, chain.source
        // is still the old one, so injecting there or asking it for its position would miss.
        std::shared_ptr<SineSource> current = chain.source;
        for (size_t i = 0; i < c.pulls.size(); ++i) {
            SCOPED_TRACE(i);
            const Pull& p = c.pulls[i];
            MediaBuffer injected;
            SampleCounter expected = p.position;
            switch (p.act) {
            case Act::Inject:
                // A copy is kept, so that the block coming out can be compared with the one that
                // went in.
                injected = Injected(p.in, chain.stream);
                current->injected.push_back(injected);
                break;
            case Act::ClearState:
                chain.resampler->ClearProcessingState();
                break;
            case Act::ConnectSame:
                chain.resampler->ConnectMediaSource(current);
                break;
            case Act::ConnectOther:
                // This source starts at 96000, which gives 96000 × 44100 / 48000 = 88200, the
                // position in the table.
                current = std::make_shared<SineSource>(chain.stream, AudioCodecType::PCM32Float, 2, 48000,
                                                       480, 1000.0, 0.0, 96000, 0.5);
                chain.resampler->ConnectMediaSource(current);
                break;
            case Act::Resetup:
                // The values equal those of the first set-up, yet the engine must still restart.
                EXPECT_TRUE(chain.resampler->SetupResampling(2, 48000, 44100));
                break;
            case Act::Reset:
                chain.resampler->Reset();
                break;
            case Act::None:
                break;
            }
            // Worked out after the action and before the pull, because the pull moves the source
            // on. The division leaves no remainder for whole input blocks: 48000 + 480 × n becomes
            // 44100 + 441 × n.
            if (expected == FromNextInput) {
                expected = current->NextPosition() * 44100 / 48000;
            }
            const MediaBuffer b = chain.resampler->GetMediaData();
            switch (p.got) {
            case Got::Produced: {
                ASSERT_TRUE(b.audioBuffer);
                EXPECT_EQ(b.audioBuffer->GetAudioPositionCounter(), expected);
                EXPECT_EQ(b.audioBuffer->GetAudioPosition().GetSampleRate(), 44100u);
                ASSERT_EQ(b.audioBuffer->GetNumPcmSamples(), 1024);
                const std::vector<double> v = Values(*b.audioBuffer);
                if (p.fresh) {
                    // A restarted filter has only silence behind it, so its first frame is still
                    // well away from 0.5.
                    EXPECT_GT(std::fabs(v[0] - 0.5), 0.01);
                } else {
                    // The engine ran on, so the whole block must sit at the input level. An
                    // unwanted restart would show here as a start-up ramp.
                    for (double x : v) {
                        ASSERT_NEAR(x, 0.5, 1e-3);
                    }
                }
                break;
            }
            case Got::PassedThrough:
                // Compares the pointers, so the same block must come through and not a copy. For
                // NoAudio both are null, and the stream id below is what tells the blocks apart.
                EXPECT_EQ(b.audioBuffer, injected.audioBuffer);
                EXPECT_EQ(b.streamId.GetStreamId(), injected.streamId.GetStreamId());
                break;
            case Got::Empty:
                EXPECT_TRUE(b.IsNull());
                break;
            }
        }
    }
}

TEST(AudioStreamResampler, FormatSuggestionChoosesTheEngineWidth)
{
    const struct
    {
        AudioCodecType type;
        AudioCodecType answer;
        // 0: nothing is produced.
        double minimumSnrDb;
    } cases[] = {
        // 8- and 24-bit samples run through a 32-bit integer engine, 64-bit floats through a 64-bit one;
        // a 16-bit engine would cap the 24-bit and float layouts near 92 dB.
        {AudioCodecType::PCM8FixedU, AudioCodecType::PCM8FixedU, 35},
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM16Fixed, 80},  // dithered by the engine
        {AudioCodecType::PCM24Fixed, AudioCodecType::PCM24Fixed, 100},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Fixed, 100},
        {AudioCodecType::PCM32Float, AudioCodecType::PCM32Float, 100},
        {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float, 100},
        // Refused layouts leave no working type, so no block can be made; nothing else breaks.
        {AudioCodecType::PCM32FloatP, AudioCodecType::Undefined, 0},
        {AudioCodecType::PCM16FixedM, AudioCodecType::Undefined, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(media::AudioCodecTypeToName(c.type));
        // The source delivers the suggested layout (or interleaved float where that is refused).
        const AudioCodecType sourceType =
            c.answer == AudioCodecType::Undefined ? AudioCodecType::PCM32Float : c.type;
        Chain chain(AudioCodecType::PCM32Float, 1, 0.5, 0, 0.0, sourceType);
        // The chain was built with PCM32Float accepted and is already set up and connected. A
        // suggestion made this late must still take effect, and a refused layout must wipe out the
        // type accepted earlier.
        EXPECT_EQ(chain.resampler->SuggestAudioFormat(c.type, chain.stream), c.answer);
        // Suggesting Undefined only asks for the type in force, so it must repeat the answer just
        // given.
        EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::Undefined, chain.stream), c.answer);
        if (c.minimumSnrDb == 0) {
            // Pulled several times, since a single empty answer could be a one-off.
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(chain.resampler->GetMediaData().IsNull());
            }
            continue;
        }
        std::vector<double> out;
        for (int i = 0; i < 20; ++i) {
            MediaBuffer b = chain.resampler->GetMediaData();
            ASSERT_TRUE(b.audioBuffer);
            EXPECT_EQ(b.audioBuffer->GetAudioCodecType(), c.type);
            const std::vector<double> v = Values(*b.audioBuffer);
            // The chain has one channel, so the values of successive blocks join into one
            // continuous signal.
            out.insert(out.end(), v.begin(), v.end());
        }
        // The limits stay below what the sample width allows. For a sine of half scale that is
        // about 6.02 × bits + 1.76 - 6.02 dB: 44 dB for 8 bits against the required 35, and 92 dB
        // for 16 bits against 80.
        EXPECT_GE(ToneSnrDb(out, 1000.0, 44100.0, 2205), c.minimumSnrDb);
    }

    // Types that are not PCM, and other streams, are refused without a change.
    Chain chain(AudioCodecType::PCM16Fixed, 1);
    // Unlike the planar layouts above, MP3 is refused without losing the working type.
    EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::MP3, chain.stream),
              AudioCodecType::Undefined);
    EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID(L"other")),
              AudioCodecType::Undefined);
    EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID()),
              AudioCodecType::Undefined);
    // Still PCM16 after the three refusals above.
    EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::Undefined, chain.stream),
              AudioCodecType::PCM16Fixed);
    EXPECT_EQ(chain.resampler->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"other")),
              AudioCodecType::Undefined);
}

TEST(AudioStreamResampler, RefusesZeroSetupValuesAndKeepsBlockSizeForOtherStreams)
{
    auto resampler = media::CreateAudioStreamResampler();
    // Each of the three values is zero in turn, and any one of them is enough for a refusal.
    EXPECT_FALSE(resampler->SetupResampling(0, 48000, 44100));
    EXPECT_FALSE(resampler->SetupResampling(2, 0, 44100));
    EXPECT_FALSE(resampler->SetupResampling(2, 48000, 0));
    EXPECT_EQ(resampler->SuggestVideoFormat(media::VideoCodecType::RGB24, MediaStreamID(L"a")),
              media::VideoCodecType::Undefined);

    const MediaStreamID own(L"a");
    // The rows run in order on one resampler, and an answer depends on the rows before it. The
    // size starts at 1024, the third row sets it to 441, and the last two leave it there. A
    // refused size is answered with the one in force, whereas a refused format is answered with
    // Undefined.
    const struct
    {
        SampleCounter frames;
        MediaStreamID stream;
        SampleCounter answer;
    } cases[] = {
        {0, own, 1024},                   // only asks (and adopts the stream)
        {480, MediaStreamID(), 1024},     // a cleared id is nobody's stream
        {441, own, 441},                  //
        {-5, own, 441},                   // not a size
        {960, MediaStreamID(L"b"), 441},  // another stream
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resampler->SuggestAudioBufferSampleSize(c.frames, c.stream), c.answer) << c.frames;
    }
}

TEST(AudioStreamResampler, ReusesItsOutputBlockOnlyOnceNobodyHoldsIt)
{
    Chain chain(AudioCodecType::PCM32Float, 2);
    // The returned MediaBuffer dies at the end of this statement, so nobody holds the block any
    // more. The bare pointer serves to compare addresses and must not be dereferenced.
    const media::AudioBuffer* first = chain.resampler->GetMediaData().audioBuffer.get();
    MediaBuffer second = chain.resampler->GetMediaData();
    EXPECT_EQ(second.audioBuffer.get(), first);

    // Copied before the next pull, to show afterwards that the block held in `second` was not
    // overwritten.
    const std::vector<double> kept = Values(*second.audioBuffer);
    MediaBuffer third = chain.resampler->GetMediaData();
    // `second` still holds its block, so the resampler has to take another one for its output.
    EXPECT_NE(third.audioBuffer.get(), second.audioBuffer.get());
    EXPECT_EQ(Values(*second.audioBuffer), kept);
    EXPECT_EQ(second.audioBuffer->GetAudioPositionCounter(), 1024);
    EXPECT_EQ(third.audioBuffer->GetAudioPositionCounter(), 2048);
}

TEST(AudioStreamResampler, ConvertsInputOfOtherLayoutsAndChannelCounts)
{
    // The engine reads configured-width stereo frames; every other input is converted first, so a
    // narrower block is never read past its end.
    const struct
    {
        AudioCodecType type;
        unsigned channels;
        // False where a mono source feeds the stereo engine: its signal goes to the left channel
        // and the right stays silent.
        bool rightHasSignal;
    } cases[] = {
        {AudioCodecType::PCM32Float, 1, false},
        {AudioCodecType::PCM32FloatP, 2, true},
        {AudioCodecType::PCM16Fixed, 4, true},
        {AudioCodecType::PCM24Fixed, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(media::AudioCodecTypeToName(c.type) + L" " + std::to_wstring(c.channels));
        Chain chain(AudioCodecType::PCM32Float, 2, 0.5, 0, 0.0, c.type, c.channels);
        std::vector<double> left, right;
        for (int i = 0; i < 20; ++i) {
            MediaBuffer b = chain.resampler->GetMediaData();
            ASSERT_TRUE(b.audioBuffer);
            ASSERT_EQ(b.audioBuffer->GetNumChannels(), 2u);
            const std::vector<double> v = Values(*b.audioBuffer);
            for (size_t f = 0; f < v.size() / 2; ++f) {
                left.push_back(v[2 * f]);
                right.push_back(v[2 * f + 1]);
            }
        }
        // The PCM16 source is itself limited to about 92 dB by its rounding at this amplitude, so
        // 85 is within reach for each row.
        EXPECT_GE(ToneSnrDb(left, 1000.0, 44100.0, 2205), 85.0);
        if (c.rightHasSignal) {
            EXPECT_GE(ToneSnrDb(right, 1000.0, 44100.0, 2205), 85.0);
        } else {
            // A copy of the left channel would peak near 0.5 here.
            EXPECT_EQ(*std::max_element(right.begin(), right.end()), 0.0);
        }
    }
}

TEST(AudioStreamResampler, FinishingTheStreamHandsOutTheTailAndStartsAfresh)
{
    // A file's worth of input: 20 blocks of 480 frames at 48 kHz, then only empty pulls.
    const MediaStreamID stream(L"file");
    int blocksLeft = 20;
    SampleCounter inputPosition = 0;
    // Captures by reference, so the test can refill `blocksLeft` and move `inputPosition` later
    // without connecting a new source. Once the blocks run out, a pull still carries the stream id
    // but no audio; the resampler passes that on, which ends the pull loop below.
    auto source = std::make_shared<FunctionSource>([&] {
        MediaBuffer b;
        b.streamId = stream;
        if (blocksLeft > 0) {
            --blocksLeft;
            b.audioBuffer = Block(AudioCodecType::PCM32Float, 1, std::vector<double>(480, 0.5));
            b.audioBuffer->SetAudioPositionCounter(inputPosition);
            inputPosition += 480;
        }
        return b;
    });
    auto resampler = media::CreateAudioStreamResampler();
    resampler->SelectStreamToProcess(stream, MediaType::Audio);
    resampler->SuggestAudioFormat(AudioCodecType::PCM32Float, stream);
    ASSERT_TRUE(resampler->SetupResampling(1, 48000, 44100));
    resampler->ConnectMediaSource(source);
    // Nothing has been read yet, so there is no run to finish.
    EXPECT_FALSE(resampler->FinishStream());

    // Pulls the produced blocks until an empty one, checking their positions; answers their sizes.
    SampleCounter next = 0;
    // Checks against `next` and advances it, so `next` carries on from one call to the following
    // one and must be set by hand when a new run starts elsewhere.
    const auto pullAll = [&] {
        std::vector<SampleCounter> sizes;
        for (MediaBuffer b = resampler->GetMediaData(); b.audioBuffer; b = resampler->GetMediaData()) {
            EXPECT_EQ(b.audioBuffer->GetAudioPositionCounter(), next);
            next += b.audioBuffer->GetNumPcmSamples();
            sizes.push_back(b.audioBuffer->GetNumPcmSamples());
        }
        return sizes;
    };
    const std::vector<SampleCounter> whole = pullAll();
    // Before the stream is finished, only full blocks may come out. How many depends on what the
    // filter holds back, so the expected list takes its length from the result.
    EXPECT_EQ(whole, std::vector<SampleCounter>(whole.size(), 1024));
    ASSERT_TRUE(resampler->FinishStream());
    // A run can be finished once; a second call has nothing left to flush.
    EXPECT_FALSE(resampler->FinishStream());
    const std::vector<SampleCounter> tail = pullAll();
    ASSERT_FALSE(tail.empty());
    // 8820 frames are 8 full blocks of 1024 and 628 more, so the last block has to be a short one.
    EXPECT_LT(tail.back(), 1024);
    // 0.2 s in, 0.2 s out: 8820 frames at 44.1 kHz.
    EXPECT_EQ(next, 8820);
    EXPECT_FALSE(resampler->FinishStream());

    // A source that goes on (a seek without a reset) starts a new run, placed by its own first block.
    blocksLeft = 5;
    inputPosition = 96000;
    // 96000 at 48 kHz is 88200 at 44.1 kHz. The new run does not continue from 8820, where the
    // first one ended.
    next = 88200;
    // Five blocks are 2400 input frames, enough for 2205 output frames in the end. Two full blocks
    // would need about 2229 of them, but the filter still holds back its latest input, so just one
    // is ready.
    EXPECT_EQ(pullAll().size(), 1u);
    ASSERT_TRUE(resampler->FinishStream());
    pullAll();
    // The tail completes the run: 2400 × 44100 / 48000 = 2205 frames after its start, the last
    // position being 90405.
    EXPECT_EQ(next, 88200 + 2205);
}
