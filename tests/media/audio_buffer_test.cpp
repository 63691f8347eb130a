/*
 * Checks how AudioBuffer obtains memory, sizes it, and relates byte counts to sample frames and
 * positions. The tests build buffers through the Allocate and AllocateAndAttachMemory overloads,
 * then resize, reset or share them and compare sizes, pointers and samples. Much of the arithmetic
 * uses 16-bit stereo at 48000 Hz, where a frame is 4 bytes and 480 frames are 1920 bytes. Integer
 * argument types matter throughout: an unsigned long selects the byte-size overload and a
 * SampleCounter the frame-count one.
 */
#include "media/buffers/audio_buffer.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

using media::AudioBuffer;
using media::AudioPosition;
using media::SampleCounter;
using namespace media_test;

TEST(AudioBuffer, AllocatesBySizeOrRefuses)
{
    auto compressed = Format(kMp3, 2);
    // A compressed format has no fixed frame size, so a frame count cannot be turned into bytes
    // and is refused, while a plain byte size such as 417 is accepted and reports 0 PCM samples.
    EXPECT_FALSE(AudioBuffer::Allocate(compressed, SampleCounter(10)));
    auto bytes = AudioBuffer::Allocate(compressed, 417ul);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->GetDataSize(), 417u);
    EXPECT_EQ(bytes->GetNumPcmSamples(), 0);
    EXPECT_TRUE(bytes->IsCompressedAudioBuffer());

    auto s16 = Format(kS16, 2);
    // PCM sizes must be whole frames: 1922 / 4 leaves 2 bytes over and is refused, 1920 / 4 gives
    // 480 frames.
    EXPECT_FALSE(AudioBuffer::Allocate(s16, 1922ul));
    auto whole = AudioBuffer::Allocate(s16, 1920ul);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->GetNumPcmSamples(), 480);

    // Zero frames is a legal size: the buffer is valid because it has a format, even though no
    // memory is held.
    auto none = AudioBuffer::Allocate(s16, SampleCounter(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->IsValidAudioBuffer());
    EXPECT_EQ(none->GetDataSize(), 0u);
    EXPECT_EQ(none->GetMemorySize(), 0u);

    // A negative count, a format without channels and a null format pointer each yield a null
    // result rather than an empty buffer.
    EXPECT_FALSE(AudioBuffer::Allocate(s16, SampleCounter(-1)));
    EXPECT_FALSE(AudioBuffer::Allocate(Format(kS16, 0)));
    EXPECT_FALSE(AudioBuffer::Allocate(media::AudioBuffer::FormatPtr()));
    // A frame count whose byte size does not fit the address range is refused, not wrapped.
    EXPECT_FALSE(AudioBuffer::Allocate(Format(kF64, 8), std::numeric_limits<SampleCounter>::max() / 2));

    // With no format at all the object exists but is invalid, and there is no underlying memory
    // buffer to point to.
    auto bare = AudioBuffer::Allocate();
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->IsValidAudioBuffer());
    EXPECT_EQ(bare->GetBufferPtr(), nullptr);

    // The reference form keeps a clone of the caller's format.
    media::AudioFormat format(media::AudioCodecType(kF32), 44100, 1, nullptr);
    auto cloned = AudioBuffer::Allocate(format, SampleCounter(4));
    ASSERT_TRUE(cloned);
    EXPECT_NE(cloned->GetAudioFormatPtr().get(), &format);
    EXPECT_EQ(cloned->GetSampleFrequency(), 44100u);
}

TEST(AudioBuffer, AttachesCallerMemory)
{
    // 961 shorts are 1922 bytes, so the 1922-byte attempt below stays inside the vector and fails
    // purely because it is not a multiple of the 4-byte frame. The vector is declared before the
    // buffers attached to it and therefore outlives them.
    std::vector<short> memory(961);
    auto s16 = Format(kS16, 2);
    EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(s16, static_cast<void*>(memory.data()), 0ul, 0ul));
    EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(s16, static_cast<void*>(memory.data()), 1922ul, 0ul));
    // A data size beyond the caller's memory would let writes run past it.
    EXPECT_FALSE(
        AudioBuffer::AllocateAndAttachMemory(s16, static_cast<void*>(memory.data()), 1920ul, 1924ul));

    // A data size of 0 means the whole memory counts as data, hence 1920 rather than an empty
    // buffer.
    auto attached = AudioBuffer::AllocateAndAttachMemory(s16, static_cast<void*>(memory.data()), 1920ul, 0ul);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->GetDataSize(), 1920u);
    EXPECT_EQ(attached->GetMemorySize(), 1920u);
    EXPECT_EQ(attached->GetMemoryPtr(), reinterpret_cast<unsigned char*>(memory.data()));
    // Attached memory cannot be reallocated: 481 frames need 1924 bytes and the caller gave 1920.
    EXPECT_FALSE(attached->SetPcmSampleSize(481, false));

    // The typed form also ties the element type to the format, so short against 32-bit float is
    // refused. The last argument is the filled part and may not exceed the capacity, which is why
    // 240 of 480 passes and 481 of 480 does not.
    EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory<short>(Format(kF32, 2), memory.data(), 480, 0));
    EXPECT_TRUE(AudioBuffer::AllocateAndAttachMemory<short>(Format(kS16, 2), memory.data(), 480, 0));
    EXPECT_TRUE(AudioBuffer::AllocateAndAttachMemory<short>(Format(kS16P, 2), memory.data(), 480, 240));
    EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory<short>(Format(kS16, 2), memory.data(), 480, 481));

    // Cleanup leaves attached memory in place, unlike memory the buffer allocated itself, which
    // ResetKeepsMemoryCleanupFreesIt shows dropping to 0.
    attached->CleanupAudioBuffer();
    EXPECT_EQ(attached->GetMemorySize(), 1920u);
    EXPECT_EQ(attached->GetDataSize(), 1920u);
}

TEST(AudioBuffer, PlanarPlanesFollowTheSize)
{
    std::vector<float> values(960);
    // The first plane stays at zero and the second runs from 1000 to 1479, so a plane read from
    // the wrong offset is visible at once.
    std::iota(values.begin() + 480, values.end(), 1000.0f);
    auto buffer = Filled(kF32P, 2, values);
    ASSERT_TRUE(buffer);

    // Planes lie one after the other, each as long as the frame count. Growing from 480 to 960
    // frames moves the start of the second plane from sample 480 to sample 960, so its contents
    // have to move with it.
    ASSERT_TRUE(buffer->SetPcmSampleSize(960, false));
    auto grown = Samples<float>(*buffer);
    EXPECT_EQ(std::vector<float>(grown.begin(), grown.begin() + 480), std::vector<float>(480, 0.0f));
    EXPECT_EQ(std::vector<float>(grown.begin() + 960, grown.begin() + 1440),
              std::vector<float>(values.begin() + 480, values.end()));

    // Shrinking must pull the second plane back to sample 480 whether or not the memory is
    // trimmed. Each pass ends by growing again so the next one starts from the same layout.
    for (bool exactFit : {false, true}) {
        ASSERT_TRUE(buffer->SetPcmSampleSize(480, exactFit));
        EXPECT_EQ(Samples<float>(*buffer), values) << exactFit;
        ASSERT_TRUE(buffer->SetPcmSampleSize(960, false));
    }
    // An exact fit trims the memory as well as the data: 480 frames * 2 channels * 4 bytes = 3840.
    ASSERT_TRUE(buffer->SetPcmSampleSize(480, true));
    EXPECT_EQ(buffer->GetMemorySize(), 3840u);

    // One plane, or interleaved frames, keep their bytes where they are.
    for (uint32_t type : {kF32P, kF32}) {
        const unsigned channels = type == kF32P ? 1 : 2;
        std::vector<float> data(8);
        std::iota(data.begin(), data.end(), 1.0f);
        auto b = Filled(type, channels, data);
        // Eight floats are 8 frames in one channel or 4 frames in two, so 16 / channels doubles
        // the frame count in both cases.
        ASSERT_TRUE(b->SetPcmSampleSize(SampleCounter(16 / channels), false));
        auto after = Samples<float>(*b);
        EXPECT_EQ(std::vector<float>(after.begin(), after.begin() + 8), data);
    }
}

TEST(AudioBuffer, CountsFramesAndAddressesThem)
{
    auto buffer = AudioBuffer::Allocate(Format(kS16, 2), 1923ul - 3ul);
    ASSERT_TRUE(buffer);
    // A byte size set directly may end inside a frame; 1923 / 4 is rounded down to 480 frames.
    ASSERT_TRUE(buffer->SetDataBufferSize(1923, false));
    EXPECT_EQ(buffer->GetNumPcmSamples(), 480);

    EXPECT_EQ(buffer->GetSampleMemoryPtrByOffset(479), buffer->GetMemoryPtr() + 479 * 4);
    // Frame 481 would start at byte 1924, past the 1923 bytes of data.
    EXPECT_EQ(buffer->GetSampleMemoryPtrByOffset(481), nullptr);
    EXPECT_EQ(buffer->GetSampleMemoryPtrByOffset(-1), nullptr);
    auto planar = AudioBuffer::Allocate(Format(kS16P, 2), SampleCounter(10));
    // A planar frame is spread over its planes and has no single address, so even offset 0 gives
    // null.
    EXPECT_EQ(planar->GetSampleMemoryPtrByOffset(0), nullptr);
    auto exact = AudioBuffer::Allocate(Format(kS16, 2), SampleCounter(10));
    // The end is exclusive: frame 10 would start at byte 40, which is the data size itself.
    EXPECT_EQ(exact->GetSampleMemoryPtrByOffset(10), nullptr);
}

TEST(AudioBuffer, PositionsAndDurations)
{
    auto buffer = AudioBuffer::Allocate(Format(kS16, 2), SampleCounter(480));
    buffer->SetAudioPositionCounter(1000);
    const AudioPosition end = buffer->GetEndingAudioPosition();
    EXPECT_EQ(end.GetCounter(), 1480);
    EXPECT_EQ(end.GetSampleRate(), 48000u);
    EXPECT_EQ(buffer->GetBufferDuration().GetCounter(), 480);

    // A position in another rate is converted to the buffer's own: 441 / 44100 s is 10 ms, or 480
    // frames at 48000 Hz.
    EXPECT_TRUE(buffer->SetAudioPosition(AudioPosition(441, 44100)));
    EXPECT_EQ(buffer->GetAudioPositionCounter(), 480);
    EXPECT_EQ(buffer->GetAudioPositionMillisecs(), 10);

    auto compressed = AudioBuffer::Allocate(Format(kMp3, 2), 100ul);
    // Without a frame count the end position is unknown and thus invalid, whereas the duration is
    // a valid zero that still carries the sample rate.
    EXPECT_FALSE(compressed->GetEndingAudioPosition().IsValid());
    EXPECT_EQ(compressed->GetBufferDuration().GetCounter(), 0);
    EXPECT_EQ(compressed->GetBufferDuration().GetSampleRate(), 48000u);

    auto bare = AudioBuffer::Allocate();
    // No format means no rate to convert to, so the position is refused.
    EXPECT_FALSE(bare->SetAudioPosition(AudioPosition(441, 44100)));
    EXPECT_FALSE(bare->GetBufferDuration().IsValid());
}

TEST(AudioBuffer, SpaceForWritingGrowsAndNeverShrinks)
{
    auto buffer = AudioBuffer::Allocate(Format(kS16, 2));
    // The arguments are a start frame and a frame count. The data grows to 100 + 380 = 480 frames,
    // the pointer is 100 * 4 = 400 bytes in, and the space is 380 * 4 = 1520 bytes.
    auto [p, bytes] = buffer->GetBufferSpaceForWriting(100, 380);
    EXPECT_EQ(buffer->GetDataSize(), 1920u);
    EXPECT_EQ(p, buffer->GetMemoryPtr() + 400);
    EXPECT_EQ(bytes, 1520u);
    auto [q, bytes2] = buffer->GetBufferSpaceForWriting(0, 100);
    EXPECT_EQ(q, buffer->GetMemoryPtr());
    EXPECT_EQ(bytes2, 400u);
    EXPECT_EQ(buffer->GetDataSize(), 1920u);

    // Negative ranges and byte counts beyond 32 bits are refused without touching the data.
    EXPECT_EQ(buffer->GetBufferSpaceForWriting(-1, 10).first, nullptr);
    EXPECT_EQ(buffer->GetBufferSpaceForWriting(0, -10).first, nullptr);
    // 2^31 frames of 4 bytes are 2^33 bytes, and in the next case the end of the range, the
    // maximum plus 1, does not even fit the counter.
    EXPECT_EQ(buffer->GetBufferSpaceForWriting(0, SampleCounter(1) << 31).first, nullptr);
    EXPECT_EQ(buffer->GetBufferSpaceForWriting(std::numeric_limits<SampleCounter>::max(), 1).first, nullptr);
    EXPECT_EQ(buffer->GetDataSize(), 1920u);
}

TEST(AudioBuffer, ResetKeepsMemoryCleanupFreesIt)
{
    auto buffer = AudioBuffer::Allocate(Format(kS16, 2), SampleCounter(480));
    buffer->ResetAudioBuffer();
    EXPECT_FALSE(buffer->IsValidAudioBuffer());
    EXPECT_EQ(buffer->GetMemorySize(), 1920u);
    EXPECT_EQ(buffer->GetDataSize(), 0u);

    ASSERT_TRUE(buffer->SetupAudioBuffer(Format(kS16, 2), SampleCounter(10)));
    buffer->CleanupAudioBuffer();
    EXPECT_EQ(buffer->GetMemorySize(), 0u);
    EXPECT_EQ(buffer->GetAudioFormatPtr(), nullptr);

    // A refused setup invalidates the position and empties the data but keeps the old format.
    ASSERT_TRUE(buffer->SetupAudioBuffer(Format(kS16, 2), SampleCounter(10)));
    auto format = buffer->GetAudioFormatPtr();
    EXPECT_FALSE(buffer->SetupAudioBuffer(Format(kS16, 0)));
    EXPECT_EQ(buffer->GetAudioFormatPtr(), format);
    EXPECT_EQ(buffer->GetDataSize(), 0u);
    // Zero data is not what makes the buffer invalid here, since the zero-frame buffer in
    // AllocatesBySizeOrRefuses is valid.
    EXPECT_FALSE(buffer->IsValidAudioBuffer());
}

TEST(AudioBuffer, SharingFormAndMemorySeesTheOthersChanges)
{
    auto a = AudioBuffer::Allocate(Format(kS16, 1), SampleCounter(4));
    auto b = AudioBuffer::Allocate(*a);
    EXPECT_EQ(b->GetBufferPtr(), a->GetBufferPtr());
    // The size belongs to the shared memory object, so resizing through a changes the frame count
    // b reports.
    ASSERT_TRUE(a->SetPcmSampleSize(8, false));
    EXPECT_EQ(b->GetNumPcmSamples(), 8);
    a->GetMemoryPtr()[0] = 42;
    EXPECT_EQ(b->GetMemoryPtr()[0], 42);

    // Copying between buffers that share one memory would read what it writes.
    EXPECT_EQ(a->CopyAudio(*b, 0, 0, 0), 0);
}

TEST(AudioBuffer, CountsLiveBuffers)
{
    // Counts are compared with a baseline because the counter is shared by the whole process. The
    // copied pointer adds no object, so the inner scope accounts for 2 buffers, not 3.
    const auto before = cmn::UsageCounter<AudioBuffer>::GetCount();
    {
        auto a = AudioBuffer::Allocate();
        auto b = AudioBuffer::Allocate(Format(kS16, 2), SampleCounter(10));
        media::AudioBufferPtr copy = b;
        EXPECT_EQ(cmn::UsageCounter<AudioBuffer>::GetCount(), before + 2);
    }
    EXPECT_EQ(cmn::UsageCounter<AudioBuffer>::GetCount(), before);
}
