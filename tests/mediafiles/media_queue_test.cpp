// Delivery through the media queue and positioning, over the fake kind.
#include "mediafiles/fake_media_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using media::AudioCodecType;
using media::AudioPosition;
using media::VideoPosition;

// Each test runs with CreateEmptyMetadata installed as the metadata creator. That creator is
// global state, so TearDown resets it to null and the next test starts from a known setting.
struct MediaQueueTest : ::testing::Test
{
    std::shared_ptr<FileCounters> counters = std::make_shared<FileCounters>();

    void SetUp() override { media::impl::SetMediaMetadataCreator(CreateEmptyMetadata); }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    std::unique_ptr<FakeMediaFile> Open(FakeStreams streams)
    {
        // The constructor takes a raw pointer, hence the release() right after make_unique. The
        // file goes into the fake already built around the shared counters.
        auto file = std::make_unique<MemoryFile>(std::vector<uint8_t>(1000, 0x5A), counters).release();
        auto f = std::make_unique<FakeMediaFile>(file, L"/music/a.fake", std::move(streams));
        f->Open();
        return f;
    }
};

TEST_F(MediaQueueTest, MergesTheStreamsByStartTimeVideoFirstOnTies)
{
    // The two streams cover the same two seconds: 50 pictures of 40 ms, and 88200 sample frames
    // that split into 50 blocks of 1764 (1764 / 44100 = 0.04 s). Each picture therefore ties with
    // a block on its start time.
    auto f = Open(FakeStreams::PcmAndVideo());
    f->readWhileQueued = true;
    f->SetDefaultBufferSize(1764);  // 40 ms, one picture's time
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"a"));
    ASSERT_TRUE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    std::vector<std::pair<int64_t, char>> order;
    for (media::MediaBuffer b = f->GetMediaData(); !b.IsEmpty(); b = f->GetMediaData()) {
        order.emplace_back(b.GetPosMicroseconds(), b.videoBuffer ? 'v' : 'a');
        // The streaming position is the end of the buffer just delivered, not its start, whichever
        // stream it came from.
        EXPECT_DOUBLE_EQ(f->GetStreamingPosition(),
                         b.videoBuffer ? b.videoBuffer->GetEndingVideoPosition().GetSeconds()
                                       : b.audioBuffer->GetEndingAudioPosition().GetSeconds());
    }
    ASSERT_EQ(order.size(), 100u);
    // Entries come in pairs with one start time: i = 2 gives 2 / 2 * 40000, so entries 2 and 3
    // both start at 40000 microseconds, the picture first.
    for (size_t i = 0; i < order.size(); i += 2) {
        EXPECT_EQ(order[i], std::make_pair(int64_t(i / 2 * 40000), 'v')) << i;
        EXPECT_EQ(order[i + 1], std::make_pair(int64_t(i / 2 * 40000), 'a')) << i;
    }
}

TEST_F(MediaQueueTest, AKindThatReadsOnlyIntoAnEmptyQueueServesOneStreamAtATime)
{
    // Each fill cycle reads a picture first; the audio stream then finds the queue occupied and gets no
    // data until the pictures end, and every call runs its ten cycles before delivering.
    auto f = Open(FakeStreams::PcmAndVideo());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"a"));
    ASSERT_TRUE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    std::string kinds;
    for (media::MediaBuffer b = f->GetMediaData(); !b.IsEmpty(); b = f->GetMediaData()) {
        kinds += b.videoBuffer ? 'v' : 'a';
    }
    // The buffer size is left at its default here, so 88200 sample frames make 21 blocks of 4096
    // and a last one of 2184, 22 in all.
    EXPECT_EQ(kinds, std::string(50, 'v') + std::string(22, 'a'));
}

TEST_F(MediaQueueTest, AStreamNotSetUpHoldsNothingBack)
{
    auto f = Open(FakeStreams::PcmAndVideo());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"a"));
    int blocks = 0;
    for (media::MediaBuffer b = f->GetMediaData(); !b.IsEmpty(); b = f->GetMediaData()) {
        EXPECT_NE(b.audioBuffer, nullptr);
        ++blocks;
    }
    EXPECT_EQ(blocks, 22);  // 88200 frames in blocks of 4096
    // The short last block ends at sample 88200, and 88200 / 44100 is exactly 2.0 s.
    EXPECT_DOUBLE_EQ(f->GetStreamingPosition(), 2.0);
}

TEST_F(MediaQueueTest, PositionsStartOutputAtTheTimeAndRefuseInvalidPositions)
{
    auto f = Open(FakeStreams::Pcm());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"a"));
    // Each case names a seek, the sample its first block must start at, and the hook call it must
    // cause. Times are converted to the stream's 44100 Hz: 24000 at 48000 Hz is 0.5 s or sample
    // 22050, and 25 pictures of 1/25 s are 1 s or sample 44100. A negative time is raised to zero.
    const struct
    {
        const char* what;
        std::function<bool()> seek;
        int64_t first;
        std::string hook;
    } cases[] = {
        {"seconds", [&] { return f->SetMediaPosition(1.5); }, 66150, "SetMediaPositionInternal 1.500000"},
        {"negative", [&] { return f->SetMediaPosition(-2.0); }, 0, "SetMediaPositionInternal 0.000000"},
        {"48 kHz", [&] { return f->SetMediaPosition(AudioPosition(24000, 48000)); }, 22050,
         "SetMediaPositionInternal 0.500000"},
        {"frames",
         [&] {
             return f->SetMediaPosition(VideoPosition(25, {1, 25}));
         },
         44100, "SetMediaPositionInternal 1.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log makes front() the first call of this seek and not one left from an
        // earlier case.
        f->calls.clear();
        ASSERT_TRUE(c.seek());
        EXPECT_EQ(f->calls.front(), c.hook);
        const media::MediaBuffer b = f->GetMediaData();
        ASSERT_NE(b.audioBuffer, nullptr);
        // Blocks restart at the requested sample instead of keeping the old grid: 66150 is no
        // multiple of 4096.
        EXPECT_EQ(b.audioBuffer->GetAudioPositionCounter(), c.first);
    }
    // With the log emptied first, its staying empty shows that a zero sample rate, a zero picture
    // duration and a NaN are turned down before the hook is reached.
    f->calls.clear();
    EXPECT_FALSE(f->SetMediaPosition(AudioPosition(10, 0)));
    EXPECT_FALSE(f->SetMediaPosition(VideoPosition(10, {0, 25})));
    EXPECT_FALSE(f->SetMediaPosition(std::nan("")));
    EXPECT_TRUE(f->calls.empty());
    // A refusing kind leaves the queue and the chain as they were: output goes on where it was.
    const int64_t next = f->GetStreamAudioPosition(0).GetCounter();
    f->positionAnswer = false;
    EXPECT_FALSE(f->SetMediaPosition(0.0));
    EXPECT_EQ(f->GetMediaData().audioBuffer->GetAudioPositionCounter(), next);
}

// Pictures last 1/25 s, so 75 of them give 3.0 s. A file without streams answers -9999.0, which
// callers must tell apart from a real length.
TEST_F(MediaQueueTest, DurationIsTheLongestStream)
{
    EXPECT_DOUBLE_EQ(Open(FakeStreams::PcmAndVideo())->GetMediaDuration(), 2.0);
    EXPECT_DOUBLE_EQ(Open(FakeStreams::Video25(75))->GetMediaDuration(), 3.0);
    EXPECT_DOUBLE_EQ(Open(FakeStreams{})->GetMediaDuration(), -9999.0);
}

}  // namespace
