/*
 * Checks how a media unit derives its times from the buffers it holds, and how stream ids share or
 * separate their descriptors. Copies of a unit point to the same audio buffer, and copies of an id
 * share a descriptor until one of them is given a new one.
 */
#include "media/buffers/media_buffer.h"

#include "media/audio_test_util.h"
#include "media/buffers/video_buffer.h"

#include <gtest/gtest.h>

using media::MediaBuffer;
using media::MediaStreamID;
using namespace media_test;

TEST(MediaBuffer, TimesComeFromTheAudioBuffer)
{
    MediaBuffer unit;
    EXPECT_TRUE(unit.IsNull());
    EXPECT_EQ(unit.GetPosMicroseconds(), 0);

    unit.audioBuffer = media::AudioBuffer::Allocate(Format(kS16, 2), media::SampleCounter(480));
    unit.audioBuffer->SetAudioPositionCounter(48000);
    EXPECT_FALSE(unit.IsEmpty());
    // Counter 48000 is one second here, and the 480 samples add 10 ms, so the unit ends at 1.01 s.
    EXPECT_EQ(unit.GetPosMicroseconds(), 1000000);
    EXPECT_DOUBLE_EQ(unit.GetEndingPosSeconds(), 1.01);
    EXPECT_EQ(unit.GetDurationMicrosecs(), 10000);

    MediaBuffer copy = unit;
    EXPECT_EQ(copy.audioBuffer.get(), unit.audioBuffer.get());

    unit.audioBuffer->ResetAudioBuffer();  // position rate 0
    EXPECT_EQ(unit.GetPosSeconds(), 0.0);

    // An audio buffer without a rate gives way to a video buffer with a frame period.
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::YUV420P, {1, 25}, 64, 48, media::ColorSpace::BT_601);
    unit.videoBuffer = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterWithData);
    ASSERT_TRUE(unit.videoBuffer);
    // Frame 50 at 1/25 s starts at 2 s and lasts 40000 microseconds.
    unit.videoBuffer->SetVideoPositionCounter(50);
    EXPECT_EQ(unit.GetPosMicroseconds(), 2000000);
    EXPECT_EQ(unit.GetEndingPosMicroseconds(), 2040000);
    EXPECT_DOUBLE_EQ(unit.GetDurationSeconds(), 0.04);
}

TEST(MediaStreamID, SharesOrReplacesTheDescriptor)
{
    MediaStreamID none;
    EXPECT_EQ(none.GetHash(), 0u);
    EXPECT_TRUE(none.GetStreamId().empty());
    EXPECT_TRUE(none.IsCleared());

    MediaStreamID random{std::wstring_view()};
    EXPECT_EQ(random.GetStreamId().size(), 35u);
    EXPECT_NE(random, MediaStreamID{std::wstring_view()});

    MediaStreamID a{std::wstring_view(L"stream-a")};
    MediaStreamID copy = a;
    // Gives the copy its own descriptor, so a keeps its name. The unsafe setter below writes into
    // the shared descriptor instead, and a changes with it.
    copy.SetStreamId(L"other");
    EXPECT_EQ(a.GetStreamId(), L"stream-a");
    copy = a;
    copy.SetStreamIdUnsafe(L"shared");
    EXPECT_EQ(a.GetStreamId(), L"shared");
    EXPECT_EQ(a.GetHash(), std::hash<std::wstring>{}(L"shared"));

    MediaStreamID empty;
    empty.SetStreamId(L"");
    EXPECT_TRUE(empty.IsCleared());
    // An id set to empty text counts as cleared, yet it differs from one that was never set and
    // sorts after it.
    EXPECT_NE(empty, none);
    EXPECT_TRUE(none < empty);
    EXPECT_FALSE(empty < none);

    const MediaStreamID clone = a.Clone();
    EXPECT_EQ(clone, a);
    a.SetStreamIdUnsafe(L"changed");
    EXPECT_EQ(clone.GetStreamId(), L"shared");
    EXPECT_NE(clone, a);

    // Detaches only a; copy still holds the descriptor that was last renamed to "changed".
    a.ClearStreamId();
    EXPECT_TRUE(a.IsCleared());
    EXPECT_EQ(copy.GetStreamId(), L"changed");
}
