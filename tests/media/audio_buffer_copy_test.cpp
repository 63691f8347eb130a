/*
 * Checks how audio buffers copy frames to and from other buffers and plain memory, including
 * ranges, sample conversion, channel masks, dropped leading frames and per-channel arrays. Small
 * inputs, often ramps, let a wrong offset or plane show up as a wrong value. The calls return a
 * frame count, and 0 also stands for a refused request, so several tests look at the contents or
 * size afterwards. Some steps reuse a buffer changed by an earlier step, so their order matters.
 */
#include "media/buffers/audio_buffer.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using media::AudioBuffer;
using media::SampleCounter;
using namespace media_test;

namespace {

// Each value is its index plus the start value, so a sample tells which position of the source it
// came from.
std::vector<float> Ramp(std::size_t n, float first = 0.0f)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

TEST(AudioBufferCopy, CopyAudioRanges)
{
    auto source = Filled(kF32, 1, Ramp(10));

    auto all = AudioBuffer::Allocate(Format(kF32, 1));
    // The destination offset comes before the source offset. Frames 4 to 9 of the source, six in
    // all, land at frame 2 and give a length of 8.
    EXPECT_EQ(all->CopyAudio(*source, 2, 4, 0), 6);  // count 0: to the source's end
    EXPECT_EQ(all->GetNumPcmSamples(), 8);           // destination offset + frames copied
    auto got = Samples<float>(*all);
    // The comparison starts at frame 2, as the copy does not write the two frames before its
    // offset.
    EXPECT_EQ(std::vector<float>(got.begin() + 2, got.end()), Ramp(6, 4.0f));

    auto cut = AudioBuffer::Allocate(Format(kF32, 1), SampleCounter(100));
    // Fifty frames are requested, but only 10 - 7 = 3 remain after the source offset.
    EXPECT_EQ(cut->CopyAudio(*source, 0, 7, 50), 3);
    EXPECT_EQ(cut->GetNumPcmSamples(), 100);  // never shrinks
    EXPECT_EQ(cut->CopyAudio(*source, 0, 0, 10), 10);
    EXPECT_EQ(cut->GetNumPcmSamples(), 100);

    // A snapshot is taken because 0 alone does not prove that nothing was written. The calls below
    // start at the source's end or pass a negative offset or count.
    const auto before = Samples<float>(*cut);
    EXPECT_EQ(cut->CopyAudio(*source, 0, 10, 0), 0);
    EXPECT_EQ(cut->CopyAudio(*source, -1, 0, 0), 0);
    EXPECT_EQ(cut->CopyAudio(*source, 0, -1, 0), 0);
    EXPECT_EQ(cut->CopyAudio(*source, 0, 0, -1), 0);
    EXPECT_EQ(Samples<float>(*cut), before);
}

TEST(AudioBufferCopy, CopyAudioAdaptsChannelsAndLayout)
{
    auto stereo = Filled(kF32, 2, std::vector<float>{1, 2, 3, 4});
    auto quad = AudioBuffer::Allocate(Format(kF32, 4));
    EXPECT_EQ(quad->CopyAudio(*stereo, 0, 0, 0), 2);
    // Channels that the source lacks are filled with zeros. In the opposite direction, below, the
    // channels beyond the target's two are dropped.
    EXPECT_EQ(Samples<float>(*quad), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));

    auto back = AudioBuffer::Allocate(Format(kF32, 2));
    auto wide = Filled(kF32, 4, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(back->CopyAudio(*wide, 0, 0, 0), 2);
    EXPECT_EQ(Samples<float>(*back), (std::vector<float>{1, 2, 5, 6}));

    auto s16 = Filled(kS16, 2, std::vector<short>{16384, -8192, 4096, 32767});
    auto planar = AudioBuffer::Allocate(Format(kF32P, 2));
    EXPECT_EQ(planar->CopyAudio(*s16, 0, 0, 0), 2);
    // 16-bit values are divided by 32768, so 16384 becomes 0.5 and -8192 becomes -0.25. The planar
    // target holds both frames of the first channel before those of the second.
    EXPECT_EQ(Samples<float>(*planar), (std::vector<float>{0.5f, 0.125f, -0.25f, 32767.0f / 32768.0f}));
}

TEST(AudioBufferCopy, PutSamplesInterleavedGrowsInterleavedOnly)
{
    const std::vector<float> twenty(40, 0.5f);
    auto buffer = AudioBuffer::Allocate(Format(kF32, 2), SampleCounter(1000));
    EXPECT_EQ(buffer->PutAudioSamplesToBufferInterleaved(twenty.data(), 990, 20), 20);
    // The write ends at frame 990 + 20 = 1010, and 1010 frames of 2 channels of 4 bytes make 8080.
    EXPECT_EQ(buffer->GetDataSize(), 8080u);
    EXPECT_EQ(buffer->PutAudioSamplesToBufferInterleaved(twenty.data(), 0, 0), 0);

    auto planar = AudioBuffer::Allocate(Format(kF32P, 2), SampleCounter(100));
    EXPECT_EQ(planar->PutAudioSamplesToBufferInterleaved(twenty.data(), 0, 20), 0);

    // A source type the conversion does not know is refused before anything changes.
    EXPECT_EQ(buffer->PutAudioSamplesToBufferInterleaved(twenty.data(), 12, false, 1000, 20), 0);
    // The refused range would have ended at frame 1020. The unchanged size shows that the source
    // type is checked before the buffer grows.
    EXPECT_EQ(buffer->GetDataSize(), 8080u);
}

TEST(AudioBufferCopy, ReadsIntoCallerMemory)
{
    auto buffer = Filled(kF32, 1, Ramp(10));
    std::vector<float> out(6, -1.0f);
    // Count 0 reads to the end, cut to the room after the destination offset.
    EXPECT_EQ(buffer->GetAudioFromBuffer(out.data(), 6, 1, false, 5, 2, 0), 4);
    EXPECT_EQ(out, (std::vector<float>{-1, -1, 5, 6, 7, 8}));
    EXPECT_EQ(buffer->GetAudioFromBuffer(out.data(), 6, 1, false, 0, 6, 0), 0);
    EXPECT_EQ(buffer->GetAudioFromBuffer(out.data(), 12, false, 6, 1, false, 0, 0, 0), 0);

    auto planar = Filled(kF32P, 2, std::vector<float>{1, 2, 3, 4, 5, 6});
    // With two planes, a start other than frame 0 is refused. The mono planar buffer further down
    // accepts frame 3, as a single plane has the same layout as interleaved mono.
    EXPECT_EQ(planar->GetAudioSamplesFromBufferInterleaved(out.data(), 1, 1), 0);
    // A partial range from a planar buffer gives the first frames of every plane.
    EXPECT_EQ(planar->GetAudioSamplesFromBufferInterleaved(out.data(), 0, 2), 2);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{1, 2, 4, 5}));
    auto mono = Filled(kF32P, 1, Ramp(5));
    EXPECT_EQ(mono->GetAudioSamplesFromBufferInterleaved(out.data(), 3, 0), 2);
    EXPECT_EQ(out[0], 3.0f);

    std::vector<short> s16(6);
    EXPECT_EQ(planar->CopyAudioFromBufferToMemory(s16.data(), 16, false, 2, false), 3);
    // The channel count of the memory must equal the buffer's, so 3 against 2 copies nothing.
    // CopyAudio, in contrast, adapts the channels.
    EXPECT_EQ(planar->CopyAudioFromBufferToMemory(s16.data(), 16, false, 3, false), 0);
    EXPECT_EQ(planar->CopyAudioFromBufferToMemory(s16.data(), 12, false, 2, false), 0);
}

TEST(AudioBufferCopy, WholeContentCopies)
{
    auto a = Filled(kS16, 2, std::vector<short>{16384, -16384});
    auto f = AudioBuffer::Allocate(Format(kF32, 2), SampleCounter(10));
    // The target had 10 frames and ends with the single source frame. This call replaces the whole
    // content, whereas CopyAudio never shrinks its target.
    EXPECT_EQ(f->CopyAudioSamplesFrom(*a), 1);
    EXPECT_EQ(Samples<float>(*f), (std::vector<float>{0.5f, -0.5f}));
    auto p = AudioBuffer::Allocate(Format(kF32P, 2));
    // Samples are converted here but the layout is not, so an interleaved source is refused by a
    // planar target.
    EXPECT_EQ(p->CopyAudioSamplesFrom(*a), 0);

    std::vector<double> interleaved{0.25, -0.25, 0.5, -0.5};
    EXPECT_EQ(p->CopyAudioFromMemoryToBuffer(interleaved.data(), 2, 2, false), 2);
    EXPECT_EQ(Samples<float>(*p), (std::vector<float>{0.25f, 0.5f, -0.25f, -0.5f}));
    EXPECT_EQ(p->CopyAudioFromMemoryToBuffer(interleaved.data(), 2, 1, false), 0);
    EXPECT_EQ(p->CopyAudioFromMemoryToBuffer(interleaved.data(), 0, 2, false), 0);

    const float left[] = {1, 2};
    const float right[] = {3, 4};
    const float* arrays[] = {left, right};
    auto i = AudioBuffer::Allocate(Format(kF32, 2));
    EXPECT_EQ(i->CopyAudioFromMemoryToBuffer(arrays, 2, 2), 2);
    EXPECT_EQ(Samples<float>(*i), (std::vector<float>{1, 3, 2, 4}));

    float l[2] = {}, r[2] = {};
    float* outs[] = {l, r};
    // The planar buffer still holds the values converted from doubles, because the two refused
    // calls in between left it alone.
    EXPECT_EQ(p->CopyAudioFromBufferToMemory(outs, 2), 2);
    EXPECT_EQ(r[1], -0.5f);
}

TEST(AudioBufferCopy, SelectsAndInsertsChannels)
{
    auto quad = Filled(kF32, 4, std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13});
    auto two = AudioBuffer::Allocate(Format(kF32, 2));
    // Mask 5 has bits 0 and 2 set, so channels 0 and 2 of each frame are packed into the two
    // target channels in ascending order.
    EXPECT_EQ(two->SelectAudioChannelsFrom(*quad, 5), 2);
    EXPECT_EQ(Samples<float>(*two), (std::vector<float>{0, 2, 10, 12}));
    // Bits above the source's channels do not count.
    EXPECT_EQ(two->SelectAudioChannelsFrom(*quad, 0x105), 2);
    auto three = AudioBuffer::Allocate(Format(kF32, 3));
    // The mask selects two channels and the target has three. The counts must match, so nothing is
    // copied.
    EXPECT_EQ(three->SelectAudioChannelsFrom(*quad, 5), 0);

    auto stereo = Filled(kF32, 2, std::vector<float>{1, 2, 3, 4});
    auto mono = Filled(kF32, 1, std::vector<float>{8, 9});
    // Mask 2 means the second channel of the target. The samples 1 and 3 of the first channel must
    // stay as they are.
    EXPECT_EQ(stereo->InsertAudioChannelsFrom(*mono, 2), 2);
    EXPECT_EQ(Samples<float>(*stereo), (std::vector<float>{1, 8, 3, 9}));

    auto planarStereo = Filled(kF32P, 2, std::vector<float>{1, 3, 2, 4});
    EXPECT_EQ(planarStereo->InsertAudioChannelsFrom(*mono, 1), 2);
    EXPECT_EQ(Samples<float>(*planarStereo), (std::vector<float>{8, 9, 2, 4}));

    std::vector<float> out(4);
    EXPECT_EQ(quad->SelectAudioChannelsFromBuffer(out.data(), 2, 6, true), 2);
    // Mask 6 picks channels 1 and 2, and the final true requests planar output, so both frames of
    // channel 1 come before those of channel 2.
    EXPECT_EQ(out, (std::vector<float>{1, 11, 2, 12}));
    float c1[2] = {}, c3[2] = {};
    float* outs[] = {c1, c3};
    // The output arrays follow the order of the set bits. Mask 10 selects channels 1 and 3, so the
    // second array receives channel 3.
    EXPECT_EQ(quad->SelectAudioChannelsFromBuffer(outs, 2, 10), 2);
    EXPECT_EQ(c3[1], 13.0f);

    std::vector<short> wide(8, 7);
    auto s16 = Filled(kS16, 2, std::vector<short>{1, 2, 3, 4});
    EXPECT_EQ(s16->InsertAudioChannelsFromBuffer(wide.data(), 4, 9, false), 2);
    // Mask 9 puts the two source channels into channels 0 and 3 of the four-channel memory. The 7s
    // between them show that the other channels are not written.
    EXPECT_EQ(wide, (std::vector<short>{1, 7, 7, 2, 3, 7, 7, 4}));
    EXPECT_EQ(s16->InsertAudioChannelsFromBuffer(wide.data(), 12, false, 4, 9, false), 0);

    const float a[] = {5, 6};
    const float* ins[] = {a};
    EXPECT_EQ(stereo->InsertAudioChannelsToBuffer(ins, 2, 1, 1), 2);
    // Only the first channel changes. The 8 and 9 come from the earlier insertion of the mono
    // buffer, so this step depends on that one.
    EXPECT_EQ(Samples<float>(*stereo), (std::vector<float>{5, 8, 6, 9}));
}

TEST(AudioBufferCopy, DropsLeadingFrames)
{
    auto planar = Filled(kF32P, 2, Ramp(20));
    // The result is the number of frames left, 10 - 3 = 7. Each plane drops its own first three,
    // so the second plane now begins at index 7 with the value 13.
    EXPECT_EQ(planar->DropFrontAudioSamples(3), 7);
    auto left = Samples<float>(*planar);
    ASSERT_EQ(left.size(), 14u);
    EXPECT_EQ(left[0], 3.0f);
    EXPECT_EQ(left[7], 13.0f);

    auto interleaved = Filled(kF32, 2, Ramp(8));
    EXPECT_EQ(interleaved->DropFrontAudioSamples(1), 3);
    EXPECT_EQ(Samples<float>(*interleaved)[0], 2.0f);
    // A negative count returns 0 and keeps the three frames, while dropping all three also returns
    // 0 but empties the buffer. Only the size tells the two results apart.
    EXPECT_EQ(interleaved->DropFrontAudioSamples(-1), 0);
    EXPECT_EQ(interleaved->GetNumPcmSamples(), 3);
    EXPECT_EQ(interleaved->DropFrontAudioSamples(3), 0);
    EXPECT_EQ(interleaved->GetDataSize(), 0u);
}

TEST(AudioBufferCopy, ScatterAndGatherUseEachPlanesStride)
{
    auto interleaved = Filled(kF32, 2, Ramp(20));
    float l[4] = {}, r[4] = {};
    float* outs[] = {l, r};
    void** raw = reinterpret_cast<void**>(outs);
    // Only 10 - 8 = 2 frames remain from frame 8, although five are requested. Frame 9 holds 18
    // and 19, so the second channel's last sample is 19.
    EXPECT_EQ(interleaved->ScatterAudioFromBuffer(raw, 32, true, 0, 5, 8), 2);
    EXPECT_EQ(r[1], 19.0f);
    EXPECT_EQ(interleaved->ScatterAudioFromBuffer(raw, 32, true, 0, 5, 10), 0);

    // Planes of 10 frames: a range of 3 frames from frame 2 reads 2..4 of each plane.
    auto planar = Filled(kF32P, 2, Ramp(20));
    EXPECT_EQ(planar->ScatterAudioFromBuffer(raw, 32, true, 1, 3, 2), 3);
    EXPECT_EQ(std::vector<float>(l + 1, l + 4), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(std::vector<float>(r + 1, r + 4), (std::vector<float>{12, 13, 14}));

    const float a[] = {100, 101}, b[] = {200, 201};
    const void* ins[] = {a, b};
    // Frames 4 and 5 of both planes are replaced. The second plane starts at index 10, so its
    // changes are at 14 and 15, and the neighbours 3, 6, 13 and 16 must survive.
    EXPECT_EQ(planar->GatherAudioToBuffer(4, ins, 32, true, 0, 2), 2);
    auto got = Samples<float>(*planar);
    EXPECT_EQ(std::vector<float>(got.begin() + 3, got.begin() + 7), (std::vector<float>{3, 100, 101, 6}));
    EXPECT_EQ(std::vector<float>(got.begin() + 13, got.begin() + 17), (std::vector<float>{13, 200, 201, 16}));

    // Writing past the end grows the planes and keeps what they held.
    EXPECT_EQ(planar->GatherAudioToBuffer(10, ins, 32, true, 0, 2), 2);
    got = Samples<float>(*planar);
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[9], 9.0f);
    EXPECT_EQ(got[10], 100.0f);
    // Growing from 10 to 12 frames moves the start of the second plane from index 10 to 12, so its
    // old first sample, 10, must now be found there.
    EXPECT_EQ(got[12], 10.0f);
    EXPECT_EQ(got[23], 201.0f);
    EXPECT_EQ(planar->GatherAudioToBuffer(0, ins, 12, false, 0, 2), 0);
}
