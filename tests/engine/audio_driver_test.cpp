/*
 * Exercises the behaviour of an audio driver through RampSource, a test source whose samples tell
 * their frame number: taking settings, sizing blocks, choosing a stream, connecting a source and
 * pulling audio. Each fixture test starts with a fresh rig and a driver that has not been
 * initialised; Init then supplies the format and frame length the pulls depend on. The pull tests
 * know a block by its address and its place in the signal by comparing its first sample with
 * RampValue. The last test needs no rig and steps a burst counter by hand.
 */
#include "engine_test_support.h"

#include "engine/audio_driver.h"

#include <gtest/gtest.h>

using namespace engine_test;
using media::AudioCodecType;
using media::MediaStreamID;

namespace {

// The variant must be built as Generator, because the pointer from GetIf is used unchecked. The
// format has two channels whatever the rate and codec.
quillon::DriverConfig GeneratorConfig(const std::wstring& id, unsigned rate, uint32_t frameMs,
                                      AudioCodecType type = AudioCodecType::PCM32Float)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Generator)};
    config.SetDriverId(id);
    auto* settings = config.GetIf<quillon::GeneratorDriverInfo>();
    settings->Format = media::AudioFormat(type, rate, 2);
    settings->AudioFrameLength = frameMs;
    return config;
}

struct DriverTest : testing::Test
{
    DriverTest() : driver(std::make_shared<RampSource>(*rig.brain)) {}

    // Must stay declared before driver: members are initialised in this order and the driver is
    // built on rig.brain. Destruction runs the other way, so the fixture lets go of the driver
    // first.
    MixerRig rig;
    std::shared_ptr<RampSource> driver;
};

}  // namespace

TEST_F(DriverTest, InitTakesOnlyItsOwnKind)
{
    const quillon::DriverInfoVar rtp(ServiceType::RtpProxy);
    ErrInfo result = driver->Init(rtp);
    EXPECT_EQ(result.GetErrorStr(), L"Wrong driver settings");
    // A refused Init leaves the driver as it was built: the frame length still equals that of a
    // default record and no id was taken.
    EXPECT_EQ(driver->GetDriverInfo()->AudioFrameLength, quillon::GeneratorDriverInfo().AudioFrameLength);
    EXPECT_TRUE(driver->GetDriverId().empty());

    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#1", 48000, 10)).IsOk());
    EXPECT_EQ(driver->GetDriverId(), L"Gen#1");
    EXPECT_EQ(driver->GetServiceType(), ServiceType::Generator);
    EXPECT_EQ(driver->GetAudioFormat()->GetSampleFrequency(), 48000u);
}

TEST_F(DriverTest, BlockLengthFollowsFrameLengthInSixtyFourBits)
{
    const struct
    {
        uint32_t frameMs;
        unsigned rate;
        // Rate × frameMs / 1000, rounded down: 1 ms at 44100 Hz is 44.1, so 44 frames.
        media::SampleCounter frames;
    } cases[] = {
        {10, 48000, 480},
        {1, 44100, 44},
        {0, 48000, 0},
        {1000, 192000, 192000},
        // 1000 × 8,000,000 does not fit 32 bits.
        {1000, 8000000, 8000000},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen", c.rate, c.frameMs)).IsOk());
        EXPECT_EQ(driver->SuggestAudioBufferSampleSize(7, MediaStreamID(L"x")), c.frames)
            << c.frameMs << " ms at " << c.rate;
    }
}

TEST_F(DriverTest, InitRefusesFrameLengthOverOneSecond)
{
    // A good Init first, so that the refused one has an id to overwrite. 1000 ms passes in the
    // test above, which makes 1001 the smallest refused length.
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen", 48000, 10)).IsOk());
    ErrInfo result = driver->Init(GeneratorConfig(L"Other", 48000, 1001));
    EXPECT_EQ(result.GetErrorStr(), L"Audio frame length of 1001 ms is longer than one second");
    EXPECT_EQ(driver->GetDriverId(), L"Gen");
}

TEST_F(DriverTest, SuggestsFloatOnlyForItsOwnStream)
{
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#7", 48000, 1)).IsOk());
    EXPECT_EQ(driver->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"Gen#7")),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(driver->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID(L"Gen#8")),
              AudioCodecType::Undefined);
    EXPECT_EQ(driver->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID()),
              AudioCodecType::Undefined);

    // A driver without Init has no id, so the default stream id counts as its own. The named
    // driver above refused that same id.
    auto unnamed = std::make_shared<RampSource>(*rig.brain);
    EXPECT_EQ(unnamed->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID()),
              AudioCodecType::PCM32Float);
}

TEST_F(DriverTest, SelectsAudioStreamsAndAdoptsTheFirstOffered)
{
    driver->SelectStreamToProcess(MediaStreamID(L"video"), media::MediaType::Video);
    EXPECT_FALSE(driver->IsMyStream(MediaStreamID()));
    // This query changes state: with no stream selected, the first non-empty id asked about is
    // adopted. The earlier query with a default id adopted nothing, and "video" is refused
    // afterwards because "first" holds the place.
    EXPECT_TRUE(driver->IsMyStream(MediaStreamID(L"first")));
    EXPECT_TRUE(driver->IsMyStream(MediaStreamID(L"first")));
    EXPECT_FALSE(driver->IsMyStream(MediaStreamID(L"video")));

    // An explicit audio selection replaces the adopted stream, where the video selection above had
    // no effect.
    driver->SelectStreamToProcess(MediaStreamID(L"link"), media::MediaType::Audio);
    EXPECT_TRUE(driver->IsMyStream(MediaStreamID(L"link")));
    EXPECT_FALSE(driver->IsMyStream(MediaStreamID(L"first")));
}

TEST_F(DriverTest, ConnectionPointIsTheSameThroughEveryView)
{
    auto other = std::make_shared<RampSource>(*rig.brain);
    auto asPoint = media::Cast<media::IMediaConnPoint>(std::shared_ptr<quillon::IAudioDriver>(driver));
    ASSERT_TRUE(asPoint);
    asPoint->ConnectMediaSource(other);
    // Connected through one interface and read back through another: both views must reach the
    // same connection.
    EXPECT_EQ(driver->QueryMediaSource(), std::shared_ptr<media::IMediaSource>(other));
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(std::shared_ptr<media::IMediaSource>(driver)).get(),
              static_cast<media::IMediaProcessor*>(driver.get()));
    // A cast to an interface the driver does not implement gives null.
    EXPECT_FALSE(media::Cast<media::IGainAdjuster>(std::shared_ptr<media::IMediaSource>(driver)));
    driver->ConnectMediaSource(nullptr);
    EXPECT_FALSE(driver->QueryMediaSource());
}

TEST_F(DriverTest, PullWithoutAudioKeepsTheStream)
{
    // Never initialised: no valid format.
    driver->SelectStreamToProcess(MediaStreamID(L"sel"), media::MediaType::Audio);
    media::MediaBuffer pulled = driver->GetMediaData();
    EXPECT_FALSE(pulled.audioBuffer);
    EXPECT_EQ(pulled.streamId.GetStreamId(), L"sel");

    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen", 48000, 1)).IsOk());
    driver->fail = true;
    pulled = driver->GetMediaData();
    EXPECT_FALSE(pulled.audioBuffer);
    EXPECT_EQ(pulled.streamId.GetStreamId(), L"sel");
    // Two calls but one counted pull: before Init there was no valid format, so the source was not
    // asked.
    EXPECT_EQ(driver->pulls.load(), 1u);
}

TEST_F(DriverTest, PullFillsItsOwnStreamAndReusesReleasedBlocks)
{
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#3", 48000, 1)).IsOk());
    media::MediaBuffer first = driver->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);
    EXPECT_EQ(first.audioBuffer->GetNumPcmSamples(), 48);
    // Unselected, a source's blocks carry its own id: the link's stream.
    EXPECT_EQ(first.streamId.GetStreamId(), L"Gen#3");
    // A raw pointer on purpose: a second shared pointer would keep the block in use and change
    // what the next pull returns.
    media::AudioBuffer* const block = first.audioBuffer.get();

    // Still held downstream: a new block.
    media::MediaBuffer second = driver->GetMediaData();
    const media::AudioBuffer* const current = second.audioBuffer.get();
    EXPECT_NE(current, block);
    EXPECT_EQ(reinterpret_cast<const float*>(second.audioBuffer->GetMemoryPtr())[0], RampValue(48, 0));

    // Released: the driver's block comes back, refilled.
    first = {};
    second = {};
    // Six pulls, frames 96 to 336. Each block is released at the end of its pass, which lets the
    // next pull reuse it.
    for (int64_t frame = 96; frame < 96 * 4; frame += 48) {
        media::MediaBuffer next = driver->GetMediaData();
        EXPECT_EQ(next.audioBuffer.get(), current);
        EXPECT_EQ(reinterpret_cast<const float*>(next.audioBuffer->GetMemoryPtr())[0], RampValue(frame, 0));
    }
}

TEST_F(DriverTest, PullsCarryTheStreamChosenBeforeThem)
{
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#3", 48000, 1)).IsOk());
    EXPECT_EQ(driver->GetMediaData().streamId.GetStreamId(), L"Gen#3");
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#4", 48000, 1)).IsOk());
    EXPECT_EQ(driver->GetMediaData().streamId.GetStreamId(), L"Gen#4");
    // Until here the blocks followed the driver's id, even after a second Init; a selected stream
    // takes precedence over it.
    driver->SelectStreamToProcess(MediaStreamID(L"sel"), media::MediaType::Audio);
    EXPECT_EQ(driver->GetMediaData().streamId.GetStreamId(), L"sel");
    driver->SelectStreamToProcess(MediaStreamID(L"next"), media::MediaType::Audio);
    EXPECT_EQ(driver->GetMediaData().streamId.GetStreamId(), L"next");
}

TEST_F(DriverTest, DirectPullFillsTheBlockGetMediaDataCarries)
{
    ASSERT_TRUE(driver->Init(GeneratorConfig(L"Gen#3", 48000, 1)).IsOk());
    // Points at the driver's own handle, not at a copy, so it does not count as a holder and the
    // next pull may refill the block.
    const media::AudioBufferPtr* pulled = driver->PullAudioBlock();
    ASSERT_TRUE(pulled && *pulled);
    const media::AudioBuffer* const block = pulled->get();
    EXPECT_EQ(reinterpret_cast<const float*>(block->GetMemoryPtr())[0], RampValue(0, 0));

    // Shortened by a holder and released: the same block, at its length again.
    ASSERT_TRUE((*pulled)->SetPcmSampleSize(10, false));
    media::MediaBuffer next = driver->GetMediaData();
    EXPECT_EQ(next.audioBuffer.get(), block);
    EXPECT_EQ(next.audioBuffer->GetNumPcmSamples(), 48);
    EXPECT_EQ(reinterpret_cast<const float*>(block->GetMemoryPtr())[0], RampValue(48, 0));

    // Still held: a block of its own.
    pulled = driver->PullAudioBlock();
    // The handle in next kept the previous block in use during this pull.
    ASSERT_TRUE(pulled && *pulled);
    EXPECT_NE(pulled->get(), block);
    EXPECT_EQ(reinterpret_cast<const float*>((*pulled)->GetMemoryPtr())[0], RampValue(96, 0));

    driver->fail = true;
    EXPECT_EQ(driver->PullAudioBlock(), nullptr);
    EXPECT_FALSE(driver->GetMediaData().audioBuffer);
}

TEST(JobBurstCounters, RestartsOnceTheCountPassesTheLimit)
{
    quillon::JobBurstCounters counters;
    // The limit itself is still counted: jobs 1 to 3 give counts 1 to 3, and the fourth, passing
    // 3, sets count and total time back to 0.
    counters.limit = 3;
    counters.mark = 9;
    for (int job = 1; job <= 3; ++job) {
        counters.Start();
        counters.Finish();
        EXPECT_EQ(counters.count, job);
    }
    counters.Start();
    counters.Finish();
    EXPECT_EQ(counters.count, 0);
    EXPECT_EQ(counters.totalTime, 0);

    counters.Start();
    counters.Finish();
    EXPECT_EQ(counters.count, 1);
    // Reset stores its argument, moves the mark of 9 into previousMark and leaves the limit alone.
    counters.Reset(77);
    EXPECT_EQ(counters.count, 0);
    EXPECT_EQ(counters.totalTime, 0);
    EXPECT_EQ(counters.resetValue, 77u);
    EXPECT_EQ(counters.previousMark, 9u);
    EXPECT_EQ(counters.limit, 3);
}
