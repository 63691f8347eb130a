/*
 * Exercises media::MediaFile through a fake kind whose streams and hook answers the tests choose,
 * on top of an in-memory file whose failures can be switched on. A test builds the object over a
 * raw file handle, opens it, usually sets up a channel for streaming under an id, and then checks
 * the recorded hook calls, the channel state, block sizes, raw reads or log records. Opening has
 * to come first, because it creates the channels that streaming setup works on. The installed
 * metadata creator and the log switches live outside the object under test, so the fixtures put
 * them back after a test.
 */
#include "mediafiles/media_file.h"

#include "common/environment.h"
#include "mediafiles/fake_media_file.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using media::AudioCodecType;
using media::AudioPosition;
using media::MediaStreamID;
using media::MediaType;
using media::VideoPosition;
using Fake = FakeMediaFile;

// GoogleTest builds a new fixture object for each test, so the counters start fresh. The metadata
// creator is not part of the fixture and would carry over to the next test if TearDown did not
// remove it.
struct MediaFileTest : ::testing::Test
{
    // Shared with the file so that closes and deletes can still be read after the file itself is
    // gone.
    std::shared_ptr<FileCounters> counters = std::make_shared<FileCounters>();
    // Points at the file of the latest Make call and owns nothing. It dangles once the fake, or
    // whoever detached the handle, has destroyed the file.
    MemoryFile* file = nullptr;

    void SetUp() override { media::impl::SetMediaMetadataCreator(CreateEmptyMetadata); }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    // Returns an unopened object, so a test can move the pointer or switch on failures through the
    // file member before calling Open. The default content is 1000 bytes long, the size the open
    // test expects back.
    std::unique_ptr<Fake> Make(FakeStreams streams,
                               std::vector<uint8_t> bytes = std::vector<uint8_t>(1000, 0x5A),
                               const std::wstring& path = L"/music/a.fake")
    {
        // The raw pointer is released because the fake takes over the handle and closes and
        // deletes it in its destructor, unless DetachFileHandle took it back before.
        file = std::make_unique<MemoryFile>(std::move(bytes), counters).release();
        return std::make_unique<Fake>(file, path, std::move(streams));
    }
    // For tests that need no change to the file before opening. A failed open is not reported
    // here; it shows in IsMediaFileOpened.
    std::unique_ptr<Fake> Open(FakeStreams streams)
    {
        auto f = Make(std::move(streams));
        f->Open();
        return f;
    }
};

// Compares counter and rate separately, because different pairs can mean the same time: 88200 at
// 44100 and 96000 at 48000 are both 2 seconds.
void ExpectPosition(const AudioPosition& p, media::SampleCounter counter, unsigned rate)
{
    EXPECT_EQ(p.GetCounter(), counter);
    EXPECT_EQ(p.GetSampleRate(), rate);
}

// ---- Open sequence

using MediaFileOpen = MediaFileTest;

TEST_F(MediaFileOpen, CallsTheHooksInOrderAndFillsTheStreams)
{
    auto f = Make(FakeStreams::PcmAndVideo());
    // Starts away from zero, so that the position of 0 checked after Open proves the pointer was
    // rewound.
    file->position = 123;
    f->Open();
    // The whole list is compared, so an extra, missing or reordered hook fails the test. The
    // metadata and final hooks come after the channels have been created.
    EXPECT_EQ(f->calls, (std::vector<std::string>{"SetupStreams", "CreateAudioChannelInfo 0",
                                                  "CreateVideoChannelInfo 0", "SetupMetadata",
                                                  "FinalSetupAtOpenFile"}));
    EXPECT_TRUE(f->IsMediaFileOpened());
    EXPECT_EQ(file->position, 0u);
    EXPECT_EQ(f->GetFileByteSize(), 1000u);
    EXPECT_EQ(f->GetFileLastWriteTimestamp(), file->lastWrite);
    EXPECT_NE(f->GetFileMetadata(), nullptr);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Audio), 1u);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Video), 1u);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Undefined), 0u);
    // A type made from a bare number must give a count of zero, just as Undefined does.
    EXPECT_EQ(f->GetNumberOfStreams(static_cast<MediaType>(3)), 0u);
    EXPECT_EQ(*f->GetOriginAudioFormat(0), *AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2));
    EXPECT_EQ(*f->GetOriginVideoFormat(0), *VideoFormatOf());
    ExpectPosition(f->GetOriginAudioDuration(0), 88200, 44100);
    EXPECT_EQ(f->GetOriginVideoDuration(0), VideoPosition(50, {1, 25}));
    // The stream side of a channel stays empty until SetupAudioStreaming; Open fills in the origin
    // side.
    EXPECT_EQ(f->GetStreamAudioFormat(0), nullptr);
    EXPECT_FALSE(f->GetStreamAudioPosition(0).IsValid());
    // Both streams last 2 seconds: 88200 samples / 44100 for audio, 50 frames * 1/25 s for video.
    EXPECT_DOUBLE_EQ(f->GetMediaDuration(), 2.0);
    // The source and the origin positions start as the origin part.
    EXPECT_EQ(f->Audio(0)->sourceFormat, f->Audio(0)->originFormat);
    ExpectPosition(f->Audio(0)->originPosition, 0, 44100);

    // Opening again starts over rather than adding streams.
    f->calls.clear();
    // With the call list cleared, five calls mean that the full hook sequence ran again, while one
    // stream of each type means the old channels were dropped first.
    f->Open();
    EXPECT_EQ(f->calls.size(), 5u);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Audio), 1u);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Video), 1u);
}

TEST_F(MediaFileOpen, FailedStreamSetupLeavesNothingAndTheHandleForTheNextCreator)
{
    auto f = Make(FakeStreams::PcmAndVideo());
    // The call list below shows that both channels had been created before the failure counted, so
    // the zero stream counts mean they were removed again. The metadata and final hooks are not
    // reached.
    f->setupStreamsAnswer = false;
    f->Open();
    EXPECT_EQ(f->calls, (std::vector<std::string>{"SetupStreams", "CreateAudioChannelInfo 0",
                                                  "CreateVideoChannelInfo 0"}));
    EXPECT_FALSE(f->IsMediaFileOpened());
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Audio), 0u);
    EXPECT_EQ(f->GetNumberOfStreams(MediaType::Video), 0u);
    EXPECT_EQ(f->GetFileMetadata(), nullptr);
    EXPECT_EQ(f->GetFileByteSize(), 0u);
    EXPECT_EQ(f->GetFileLastWriteTimestamp(), FileTimeVal());
    // The duration answered when there is no stream to measure.
    EXPECT_DOUBLE_EQ(f->GetMediaDuration(), -9999.0);

    // A creator takes the handle back before discarding the object; the next one can still read it.
    fs::IFile* handle = f->DetachFileHandle();
    ASSERT_EQ(handle, file);
    f.reset();
    EXPECT_EQ(counters->closes, 0);
    EXPECT_EQ(counters->deletes, 0);
    uint8_t byte = 0;
    uint32_t count = 0;
    // Evaluated left to right: seek to the start, read one byte, and only then look at the count
    // that the read filled in.
    EXPECT_TRUE(handle->SetPointer(0, 0) && handle->Read(&byte, 1, count) && count == 1);
    // The test owns the handle after detaching it, so it must free it. One call accounts for both
    // the close and the delete counted below.
    fs::Destroy(handle);
    EXPECT_EQ(counters->closes, 1);
    EXPECT_EQ(counters->deletes, 1);
}

// Each case fails before SetupStreams, so no hook is called and the size stays at 0, even where
// the file does hold 100 bytes.
TEST_F(MediaFileOpen, StopsBeforeTheStreamsWhenTheFileCannotBeRead)
{
    const struct
    {
        const char* name;
        size_t bytes;
        bool failSeek;
        bool failGetSize;
    } cases[] = {
        {"empty file", 0, false, false},
        {"size unknown", 100, false, true},
        {"seek fails", 100, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = Make(FakeStreams::Pcm(), std::vector<uint8_t>(c.bytes));
        // The failures are set between Make and Open, which is why the Open helper of the fixture
        // is not used here.
        file->failSeek = c.failSeek;
        file->failGetSize = c.failGetSize;
        f->Open();
        EXPECT_TRUE(f->calls.empty());
        EXPECT_FALSE(f->IsMediaFileOpened());
        EXPECT_EQ(f->GetFileMetadata(), nullptr);
        EXPECT_EQ(f->GetFileByteSize(), 0u);
    }
}

TEST_F(MediaFileOpen, OpensWithoutMetadataWhenNoCreatorIsInstalled)
{
    // Takes away the creator that SetUp installed. Metadata is optional: the file still counts as
    // opened and just answers null for it.
    media::impl::SetMediaMetadataCreator(nullptr);
    auto f = Open(FakeStreams::Pcm());
    EXPECT_TRUE(f->IsMediaFileOpened());
    EXPECT_EQ(f->GetFileMetadata(), nullptr);
}

TEST_F(MediaFileOpen, ClosesAndDeletesItsHandleOnceWhenDestroyed)
{
    auto f = Open(FakeStreams::PcmAndVideo());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2), L"a"));
    ASSERT_TRUE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    // The chains hold their channels: destruction must break those cycles to free them.
    std::weak_ptr<media::IMediaSource> audioEnd = f->Audio(0)->chainEnd;
    std::weak_ptr<media::IMediaSource> videoEnd = f->Video(0)->chainEnd;
    f.reset();
    EXPECT_EQ(counters->closes, 1);
    EXPECT_EQ(counters->deletes, 1);
    EXPECT_TRUE(audioEnd.expired());
    EXPECT_TRUE(videoEnd.expired());
}

// ---- Streaming setup

using MediaFileStreaming = MediaFileTest;

// Four reasons for refusal: a compressed target format, no format, an index past the single audio
// channel, and a video request to a file without video. In each case the check comes before the
// hooks, so the call list stays empty and the channel keeps its cleared state.
TEST_F(MediaFileStreaming, RefusesAnUnusableRequestWithoutTouchingTheChannel)
{
    auto f = Open(FakeStreams::Pcm());
    f->calls.clear();
    EXPECT_FALSE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::MP3, 44100, 2), L"s"));
    EXPECT_FALSE(f->SetupAudioStreaming(0, nullptr, L"s"));
    EXPECT_FALSE(f->SetupAudioStreaming(1, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    EXPECT_FALSE(f->SetupVideoStreaming(0, VideoFormatOf(), L"s"));
    EXPECT_TRUE(f->calls.empty());
    EXPECT_EQ(f->GetStreamAudioFormat(0), nullptr);
    EXPECT_TRUE(f->Audio(0)->streamId.IsCleared());
    EXPECT_EQ(f->Audio(0)->chainEnd, nullptr);
}

TEST_F(MediaFileStreaming, ConvertsTheDurationToTheStreamRate)
{
    auto f = Open(FakeStreams::Pcm(44100, 88200));
    // A leftover position from earlier use. Setup must put the origin position back to 0, which is
    // checked further down.
    f->Audio(0)->originPosition.SetCounter(500);
    f->calls.clear();
    const auto format = AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2);
    ASSERT_TRUE(f->SetupAudioStreaming(0, format, L"music"));
    // The reader hook runs before the start hook.
    EXPECT_EQ(f->calls,
              (std::vector<std::string>{"SetupAudioStreamingReader 0", "SetupAudioStreamingStart 0"}));
    ASSERT_NE(f->GetStreamAudioFormat(0), nullptr);
    // Different pointers with equal values: the channel holds a format object of its own, not the
    // one the caller passed in.
    EXPECT_NE(f->GetStreamAudioFormat(0), format);
    EXPECT_EQ(*f->GetStreamAudioFormat(0), *format);
    // The length in time is kept and the counter is rescaled: 88200 * 48000 / 44100 = 96000.
    ExpectPosition(f->GetStreamAudioDuration(0), 96000, 48000);
    ExpectPosition(f->GetStreamAudioPosition(0), 0, 48000);
    ExpectPosition(f->Audio(0)->originPosition, 0, 44100);
    EXPECT_FALSE(f->Audio(0)->decodedEndPosition.IsValid());
    EXPECT_EQ(f->Audio(0)->streamId.GetStreamId(), L"music");

    // The id selects the channel, and the answer is the codec that channel streams in, whatever
    // codec was asked about. An unknown or cleared id gives Undefined, and so does a video
    // question with the id of an audio channel.
    EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::MP3, MediaStreamID(L"music")),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID(L"other")),
              AudioCodecType::Undefined);
    EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::PCM32Float, MediaStreamID()), AudioCodecType::Undefined);
    EXPECT_EQ(f->SuggestVideoFormat(media::VideoCodecType::YUV420P, MediaStreamID(L"music")),
              media::VideoCodecType::Undefined);
}

// Setup can fail in either hook, or after both answered true if the reader left no source format.
// The streaming part is then cleared as a whole, so no half-built chain stays reachable under the
// id.
TEST_F(MediaFileStreaming, AFailingHookClearsOnlyThatChannelsStreamingPart)
{
    const struct
    {
        const char* name;
        bool reader;
        bool start;
        bool dropSource;
    } cases[] = {
        {"reader fails", false, true, false},
        {"start fails", true, false, false},
        {"reader leaves no source format", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStreams two = FakeStreams::Pcm();
        // A second, identical audio channel, so that one can fail while the other is already
        // streaming.
        two.audio.push_back(two.audio.front());
        auto f = Open(two);
        const auto format = AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2);
        // Must succeed before the answers are changed, since those apply to the whole fake and not
        // to one channel.
        ASSERT_TRUE(f->SetupAudioStreaming(0, format, L"first"));
        f->readerAnswer = c.reader;
        f->startAnswer = c.start;
        f->readerDropsSourceFormat = c.dropSource;
        EXPECT_FALSE(f->SetupAudioStreaming(1, format, L"second"));
        const auto* failed = f->Audio(1);
        EXPECT_TRUE(failed->streamId.IsCleared());
        EXPECT_EQ(failed->streamFormat, nullptr);
        EXPECT_EQ(failed->chainEnd, nullptr);
        EXPECT_EQ(failed->preroller, nullptr);
        EXPECT_FALSE(failed->streamDuration.IsValid());
        // What Open found out about the stream survives the failure: 88200 samples at 44100 are
        // still there.
        EXPECT_NE(failed->originFormat, nullptr);
        ExpectPosition(failed->originDuration, 88200, 44100);
        // The neighbouring channel still answers to its id and keeps its chain.
        EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"first")),
                  AudioCodecType::PCM32Float);
        EXPECT_NE(f->Audio(0)->chainEnd, nullptr);
    }
}

TEST_F(MediaFileStreaming, ASecondSetupReplacesChainFormatsAndId)
{
    auto f = Open(FakeStreams::Pcm());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2), L"one"));
    // Watches the first chain without owning it; expiry after the second setup shows that the
    // replaced chain was freed and not kept beside the new one.
    const std::weak_ptr<media::IMediaSource> firstEnd = f->Audio(0)->chainEnd;
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"two"));
    EXPECT_TRUE(firstEnd.expired());
    EXPECT_EQ(f->GetStreamAudioFormat(0)->GetCodecType(), AudioCodecType::PCM16Fixed);
    // Computed from the origin again, so it is 88200 at 44100 and not the 96000 at 48000 of the
    // first setup.
    ExpectPosition(f->GetStreamAudioDuration(0), 88200, 44100);
    EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"one")),
              AudioCodecType::Undefined);
    EXPECT_EQ(f->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"two")),
              AudioCodecType::PCM16Fixed);
}

TEST_F(MediaFileStreaming, SetsUpAVideoStreamInARasterFormatOnly)
{
    auto f = Open(FakeStreams::Video25());
    EXPECT_FALSE(f->SetupVideoStreaming(0, VideoFormatOf(media::VideoCodecType::H264AVC), L"v"));
    // The last call is still the one from Open, so the compressed format was refused before any
    // streaming hook ran.
    EXPECT_TRUE(f->calls.back() == "FinalSetupAtOpenFile");
    ASSERT_TRUE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    EXPECT_EQ(f->calls.back(), "SetupVideoStreamingStart 0");
    EXPECT_EQ(f->GetStreamVideoPosition(0), VideoPosition(0, {1, 25}));
    EXPECT_EQ(f->GetStreamVideoDuration(0), VideoPosition(50, {1, 25}));
    EXPECT_EQ(f->SuggestVideoFormat(media::VideoCodecType::Undefined, MediaStreamID(L"v")),
              media::VideoCodecType::YUV420P);
    // Video is never converted: the preroller pulls the channel itself.
    auto preroller = media::Cast<media::IVideoPrerollProcessor>(f->Video(0)->chainEnd);
    ASSERT_NE(preroller, nullptr);
    EXPECT_EQ(preroller->QueryMediaSource().get(), f->Video(0));

    // A failed repeat also ends the streaming that worked before: the id and the chain are
    // cleared, and the earlier setup is not restored.
    f->startAnswer = false;
    EXPECT_FALSE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    EXPECT_TRUE(f->Video(0)->streamId.IsCleared());
    EXPECT_EQ(f->Video(0)->chainEnd, nullptr);
}

// ---- Block size

using MediaFileBlockSize = MediaFileTest;

// A size asked for is granted as it is. Asking for 0 means no preference and gives the default set
// on the file, here 2000, or 4096 if no default was set or it was set to 0.
TEST_F(MediaFileBlockSize, NegotiatesThroughTheChainWithTheDefaultAsFallback)
{
    const struct
    {
        bool setDefault;
        uint64_t defaultSize;
        media::SampleCounter asked;
        media::SampleCounter expected;
    } cases[] = {
        {false, 0, 1024, 1024},
        {false, 0, 0, 4096},
        {true, 2000, 0, 2000},
        {true, 0, 0, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        SCOPED_TRACE(c.defaultSize);
        auto f = Open(FakeStreams::Pcm());
        ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
        if (c.setDefault) {
            f->SetDefaultBufferSize(c.defaultSize);
            // A default of 0 is stored and reported as 0; 4096 replaces it only during the
            // negotiation.
            EXPECT_EQ(f->DefaultBufferSize(), c.defaultSize);
        }
        EXPECT_EQ(f->SuggestAudioBufferSampleSize(c.asked, MediaStreamID(L"s")), c.expected);
        // The agreed size is also kept in the channel.
        EXPECT_EQ(f->Audio(0)->suggestedBufferSize, static_cast<uint64_t>(c.expected));
    }
}

TEST_F(MediaFileBlockSize, TheKindReadsBlocksOfTheNegotiatedSize)
{
    auto f = Open(FakeStreams::Pcm());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    ASSERT_EQ(f->SuggestAudioBufferSampleSize(1024, MediaStreamID(L"s")), 1024);
    // Pulls straight from the channel and not through the chain, so the 1024 samples show the
    // block size the kind itself reads.
    const auto buffer = f->Audio(0)->ExecDecodingProc();
    ASSERT_NE(buffer.audioBuffer, nullptr);
    EXPECT_EQ(buffer.audioBuffer->GetNumPcmSamples(), 1024);
}

TEST_F(MediaFileBlockSize, AnswersZeroForAnIdNoChannelStreamsUnder)
{
    auto f = Open(FakeStreams::Pcm());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    // Leaves a known size in the channel. The refused questions below ask for 512, so a wrongly
    // matched id would show up as a changed value.
    ASSERT_EQ(f->SuggestAudioBufferSampleSize(1000, MediaStreamID(L"s")), 1000);
    MediaStreamID emptyText;
    emptyText.SetStreamId(L"");
    for (const MediaStreamID& id : {MediaStreamID(L"other"), MediaStreamID(), emptyText}) {
        EXPECT_EQ(f->SuggestAudioBufferSampleSize(512, id), 0);
        EXPECT_EQ(f->Audio(0)->suggestedBufferSize, 1000u);
    }
}

TEST_F(MediaFileBlockSize, AChannelWithoutAChainAnswersForItself)
{
    auto f = Open(FakeStreams::Pcm());
    // Sets the id by hand without streaming setup, so the channel can be found but has no chain
    // end to pass the question to. The same rules hold: 300 stays 300, and 0 becomes 4096.
    f->Audio(0)->streamId.SetStreamId(L"s");
    EXPECT_EQ(f->SuggestAudioBufferSampleSize(300, MediaStreamID(L"s")), 300);
    EXPECT_EQ(f->SuggestAudioBufferSampleSize(0, MediaStreamID(L"s")), 4096);
}

// ---- Raw reader and accessors

using MediaFileRawReader = MediaFileTest;

TEST_F(MediaFileRawReader, ReadsAtThePositionAndPutsItBackWhenAReadFails)
{
    // Each byte holds its own offset, so the values read tell where the read took place.
    auto f = Make(FakeStreams::Pcm(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    f->Open();
    uint64_t position = 0;
    uint8_t bytes[8] = {};
    uint32_t count = 99;
    ASSERT_TRUE(f->SetFilePointer(4, 0, position));
    EXPECT_EQ(position, 4u);
    ASSERT_TRUE(f->ReadRawFileBytes(bytes, 3, count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(f->GetFilePointer(), 7u);
    // A short read succeeds with what it got.
    ASSERT_TRUE(f->SetFilePointer(2, 2, position));
    EXPECT_EQ(position, 12u);
    ASSERT_TRUE(f->SetFilePointer(8, 0, position));
    // Five bytes are asked for at offset 8 of 10, so two are delivered.
    EXPECT_TRUE(f->ReadRawFileBytes(bytes, 5, count));
    EXPECT_EQ(count, 2u);

    ASSERT_TRUE(f->SetFilePointer(3, 0, position));
    // After the failed read the count is 0 and the pointer is at 3 again, so a caller can retry
    // from the same place.
    file->failRead = true;
    EXPECT_FALSE(f->ReadRawFileBytes(bytes, 4, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f->GetFilePointer(), 3u);
    file->failRead = false;

    // A null buffer is refused only when there are bytes to store; a read of zero bytes needs no
    // buffer.
    EXPECT_FALSE(f->ReadRawFileBytes(nullptr, 4, count));
    EXPECT_TRUE(f->ReadRawFileBytes(nullptr, 0, count));

    // The positioned read leaves the pointer alone, also when it fails.
    EXPECT_TRUE(f->ReadRawFileBytesAt(5, bytes, 3, count));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + count), (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_TRUE(f->ReadRawFileBytesAt(8, bytes, 5, count));
    EXPECT_EQ(count, 2u);
    // Starting beyond the end is not an error: the read succeeds with zero bytes.
    EXPECT_TRUE(f->ReadRawFileBytesAt(20, bytes, 5, count));
    EXPECT_EQ(count, 0u);
    file->failRead = true;
    EXPECT_FALSE(f->ReadRawFileBytesAt(0, bytes, 4, count));
    file->failRead = false;
    // Still the 3 from before the positioned reads, whether they were full, short, empty or
    // failed.
    EXPECT_EQ(f->GetFilePointer(), 3u);
    // While the position cannot be asked for, GetFilePointer answers kAllOnes and a sequential
    // read is refused.
    file->failGetPointer = true;
    EXPECT_EQ(f->GetFilePointer(), kAllOnes);
    EXPECT_FALSE(f->ReadRawFileBytes(bytes, 1, count));
    file->failGetPointer = false;

    EXPECT_TRUE(f->IsFileOpened());
    // The test owns the detached handle from here on, and the object has to cope without a file.
    std::unique_ptr<fs::IFile> handle(f->DetachFileHandle());
    EXPECT_FALSE(f->IsFileOpened());
    EXPECT_EQ(f->GetFilePointer(), kAllOnes);
    EXPECT_FALSE(f->SetFilePointer(0, 0, position));
    EXPECT_FALSE(f->ReadRawFileBytesAt(0, bytes, 1, count));
    // A value that must be overwritten: a read of zero bytes succeeds even without a handle and
    // still sets the count to 0.
    count = 99;
    EXPECT_TRUE(f->ReadRawFileBytes(nullptr, 0, count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(f->ReadRawFileBytes(bytes, 1, count));
}

TEST_F(MediaFileRawReader, OutOfRangeIndexesGiveEmptyFormatsAndInvalidPositions)
{
    auto f = Open(FakeStreams::Pcm());
    // Index 1 is the first one past the single audio channel; the other is an extreme value, to
    // catch a bounds check that only works near the end.
    for (uint64_t index : {uint64_t{1}, kAllOnes}) {
        EXPECT_EQ(f->GetOriginAudioFormat(index), nullptr);
        EXPECT_EQ(f->GetStreamAudioFormat(index), nullptr);
        EXPECT_FALSE(f->GetOriginAudioDuration(index).IsValid());
        EXPECT_FALSE(f->GetStreamAudioDuration(index).IsValid());
        EXPECT_FALSE(f->GetStreamAudioPosition(index).IsValid());
    }
    // The file has no video stream, so index 0 is already out of range for the video accessors.
    EXPECT_EQ(f->GetOriginVideoFormat(0), nullptr);
    EXPECT_EQ(f->GetStreamVideoFormat(0), nullptr);
    EXPECT_FALSE(f->GetOriginVideoDuration(0).IsValid());
    EXPECT_FALSE(f->GetStreamVideoDuration(0).IsValid());
    EXPECT_FALSE(f->GetStreamVideoPosition(0).IsValid());
}

// The extension is given without its dot, and the path must end in a dot followed by exactly those
// letters: "song.wavx" has too many, "songwav" has no dot. A null or empty extension matches
// nothing, not even a path that ends in a dot. Letters outside "a" to "z" must be identical, which
// is why only the last of the two accented cases matches.
TEST(MediaFileExtension, MatchesTheLastLettersAfterADotFoldingOnlyAsciiLetters)
{
    const struct
    {
        const wchar_t* extension;
        const wchar_t* path;
        bool expected;
    } cases[] = {
        {L"WAV", L"/a/song.wav", true},
        {L"WAV", L"/a/song.WAV", true},
        {L"WAV", L"/a/song.wAv", true},
        {L"WAV", L"/a/song.wavx", false},
        {L"WAV", L"/a/song.wave", false},
        {L"WAV", L"/a/songwav", false},
        {L"WAV", L"WAV", false},
        {L"WAV", L".wav", true},
        {L"MP3", L"/a/b.mp3", true},
        {L"MP2", L"/a/b.MP2", true},
        {L"", L"/a/b.", false},
        {nullptr, L"/a/b.wav", false},
        // Only "a" to "z" are folded.
        {L"\u00C9AV", L"/a/b.\u00E9av", false},
        {L"\u00C9AV", L"/a/b.\u00C9av", true},
    };
    for (const auto& c : cases) {
        // One case passes a null extension, so the failure message has to replace it before
        // converting the text.
        EXPECT_EQ(media::MediaFile::IsFileExtEqual(c.extension, c.path), c.expected)
            << (c.extension ? text::UTF16_UTF8(c.extension) : "null") << " " << text::UTF16_UTF8(c.path);
    }
}

// ---- Records

struct MediaFileRecords : MediaFileTest
{
    Environment env;
    // Members are initialised in the order they are declared, and the later ones use this log, so
    // it has to stay above them.
    std::shared_ptr<IDebugLog> log = env->DebugLog();
    // The call sets level 4, high enough for the delivery records, and hands back the former level
    // for the destructor to restore.
    int level = log->SetLogLevel(4);
    // Records start switched off; a test that wants them switches the stream on before it makes
    // its file.
    bool wasOn = log->SetLogEnabled(L"MediaFile", false);
    testing_support::Collector records{*log};

    // The body runs before the members are destroyed, so the log is still there to get its switch
    // and level back.
    ~MediaFileRecords() override
    {
        records.Items();
        log->SetLogEnabled(L"MediaFile", wasOn);
        log->SetLogLevel(level);
    }

    // Opens a file with a video and an audio stream, sets up streaming once right and once wrong, and
    // destroys it; answers the records of this file.
    std::vector<std::pair<std::wstring, int>> Run()
    {
        auto f = Open(FakeStreams::PcmAndVideo());
        f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2), L"s");
        f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::MP3, 48000, 2), L"x");
        // Destroyed before the records are collected, so that the "destructed" record is among
        // them.
        f.reset();
        std::vector<std::pair<std::wstring, int>> seen;
        for (const auto& item : records.Items()) {
            // Other parts may write to the same log, so only texts with this prefix are kept.
            if (item.text.starts_with(L"MediaFile: ")) {
                seen.emplace_back(item.text, item.level);
            }
        }
        return seen;
    }
};

TEST_F(MediaFileRecords, WritesEachRecordAtItsLevelWhileTheStreamIsOn)
{
    log->SetLogEnabled(L"MediaFile", true);
    const std::wstring origin =
        AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2)->GetCodecDecriptionString();
    const std::wstring stream =
        AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2)->GetCodecDecriptionString();
    // The order counts as well as the text and level. The video format is written before the audio
    // format, although the hooks create the audio channel first. The refused MP3 request leaves
    // just its failure record, with no format lines.
    const std::vector<std::pair<std::wstring, int>> expected = {
        {L"MediaFile: constructed: \"/music/a.fake\"", 1},
        {L"MediaFile: Video[0]: origin format: " + VideoFormatOf()->GetCodecDecriptionString(), 2},
        {L"MediaFile: Audio[0]: origin format: " + origin, 2},
        {L"MediaFile: Opened OK", 1},
        {L"MediaFile: Audio[0]: streaming format: " + stream, 2},
        {L"MediaFile: Audio[0]: source format: " + origin, 2},
        {L"MediaFile: setup audio#0 streaming OK; id=\"s\": \"/music/a.fake\"", 2},
        {L"MediaFile: setup audio#0 streaming Failure; id=\"x\": \"/music/a.fake\"", 2},
        {L"MediaFile: destructed: \"/music/a.fake\"", 1},
    };
    EXPECT_EQ(Run(), expected);
}

TEST_F(MediaFileRecords, WritesNoneWhileTheStreamIsOff)
{
    // The fixture has already switched the stream off, so the same run as in the test above must
    // leave nothing.
    EXPECT_TRUE(Run().empty());
}

TEST_F(MediaFileRecords, WritesTheDeliveryStatisticOnlyWhileItsStreamIsOn)
{
    const std::wstring name = L"Statistic (microsec) MediaFile::GetMediaData(): /music/a.fake";
    for (const bool on : {false, true}) {
        const bool before = log->SetLogEnabled(L"MediaFile-Stat", on);
        // The temporary object is destroyed at the end of this statement, so the switch keeps one
        // value for its whole life and the statistic is written before it is put back.
        Open(FakeStreams::Pcm()).reset();
        log->SetLogEnabled(L"MediaFile-Stat", before);
        int seen = 0;
        for (const auto& item : records.Items()) {
            // Searches inside the text instead of comparing it, because only this part of the
            // record is known in advance.
            seen += item.text.find(name) != std::wstring::npos ? 1 : 0;
        }
        EXPECT_EQ(seen, on ? 1 : 0) << on;
    }
}

TEST_F(MediaFileRecords, WritesDeliveryAndPositioningRecords)
{
    // The switch is read when the file is made.
    log->SetLogEnabled(L"MediaFile", true);
    // The stream is just 4096 samples long, which fits in one block of the fallback size. The
    // first delivery takes it whole and the second finds nothing. Both report 4096 / 44100 =
    // 0.092880 seconds.
    auto f = Open(FakeStreams::Pcm(44100, 4096));
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    f->GetMediaData();
    f->GetMediaData();
    f->SetMediaPosition(0.5);
    // With a sample rate of 0 the position has no time, so the record shows -99999 seconds and a
    // failure although the fake still answers true.
    f->SetMediaPosition(AudioPosition(1, 0));
    // Makes the next request fail through the answer of the fake. Its position is valid: 25 frames
    // * 1/25 s = 1 second.
    f->positionAnswer = false;
    f->SetMediaPosition(VideoPosition(25, {1, 25}));
    log->SetLogEnabled(L"MediaFile", false);
    std::vector<std::pair<std::wstring, int>> seen;
    for (const auto& item : records.Items()) {
        // The capital letter and the space after "Set" keep out the "setup audio" records, which
        // are written in the same run.
        if (item.text.starts_with(L"MediaFile: GetMediaData") || item.text.starts_with(L"MediaFile: Set ")) {
            seen.emplace_back(item.text, item.level);
        }
    }
    const std::vector<std::pair<std::wstring, int>> expected = {
        {L"MediaFile: GetMediaData returns audio pos = 0.092880 : \"/music/a.fake\"", 4},
        {L"MediaFile: GetMediaData returns empty pos = 0.092880 : \"/music/a.fake\"", 4},
        {L"MediaFile: Set position by time to 0.500000 seconds OK : \"/music/a.fake\"", 2},
        {L"MediaFile: Set position by audiopos to -99999.000000 seconds Failed : \"/music/a.fake\"", 2},
        {L"MediaFile: Set position by videopos to 1.000000 seconds Failed : \"/music/a.fake\"", 2},
    };
    EXPECT_EQ(seen, expected);
}

}  // namespace
