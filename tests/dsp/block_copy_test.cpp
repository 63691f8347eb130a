/*
 * Pins the block copies that convert the sample type while adapting layout, frame count and
 * channel count between interleaved and planar buffers. Sources hold counting values, so the
 * expected lists show which source sample landed where, and destinations start with a marker that
 * reveals what was left alone. The copies return the number of frames moved, limited by what both
 * sides have left, and 0 for an empty request or an unknown sample type. The first tests take the
 * layout pairs one by one; the last ones go through CopyConvertAudio, which picks the pair from
 * two placement values.
 */
#include "dsp/convert/block_copy.h"
#include "dsp/convert/convert_offset.h"
#include "dsp/convert/convert_samples.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace dsptest;
using dsp::AudioChannelPlacement;

namespace {

// Differs from the counting values of the sources and from the 0 of 16-bit silence, so an
// unwritten sample can be told from a copied or silenced one.
constexpr short kUntouched = -1;
// Unsigned 8-bit audio is centred on 128, so a fill with zero bytes would be the lowest level and
// not silence.
constexpr unsigned char kSilence8 = 128;

}  // namespace

TEST(InterleavedAudio, CopiesTheFramesBothSidesHold)
{
    const std::vector<short> src = Iota(10, 100);
    std::vector<short> dst(10, kUntouched);
    // The smaller frame count wins: 3 frames of 2 channels are 6 samples, and the last 4 keep the
    // marker. Below, the short side is the source and the result is the same.
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(dst.data(), 3, 2, src.data(), 5, 2), 3u);
    EXPECT_EQ(dst, (std::vector<short>{100, 101, 102, 103, 104, 105, -1, -1, -1, -1}));
    dst.assign(10, kUntouched);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(dst.data(), 5, 2, src.data(), 3, 2), 3u);
    EXPECT_EQ(dst, (std::vector<short>{100, 101, 102, 103, 104, 105, -1, -1, -1, -1}));
    // Each row sets one of the four counts to 0, which must give 0 frames whatever the other three
    // say.
    for (const auto& [dFrames, dCh, sFrames, sCh] :
         {std::array<unsigned, 4>{0, 2, 3, 2}, {3, 0, 3, 2}, {3, 2, 0, 2}, {3, 2, 3, 0}}) {
        EXPECT_EQ(dsp::CopyConvertInterleavedAudio(dst.data(), dFrames, dCh, src.data(), sFrames, sCh), 0u);
    }
    EXPECT_EQ(dst[6], kUntouched);
}

TEST(InterleavedAudio, AdaptsChannelsByPosition)
{
    const float mono[3] = {0.5f, -0.5f, 0.25f};
    std::vector<float> stereo(6, 9.0f);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(stereo.data(), 3, 2, mono, 3, 1), 3u);
    // The mono signal goes to channel 0 alone and channel 1 is silent; it is not doubled onto
    // both.
    EXPECT_EQ(stereo, (std::vector<float>{0.5f, 0.0f, -0.5f, 0.0f, 0.25f, 0.0f}));

    const std::vector<short> three = Iota(9, 10);  // frames {10 11 12} {13 14 15} {16 17 18}
    std::vector<short> two(6, kUntouched);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(two.data(), 3, 2, three.data(), 3, 3), 3u);
    // Channel 2 of every source frame is dropped, not mixed into the others. The source still
    // advances by 3 samples a frame, from 10 to 13 to 16.
    EXPECT_EQ(two, (std::vector<short>{10, 11, 13, 14, 16, 17}));

    // the extra channels of an 8-bit destination are silence, like a converted 0.0
    const float zeros[2] = {0.0f, 0.0f};
    std::vector<unsigned char> bytes(6, 7);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(bytes.data(), 2, 3, zeros, 2, 1), 2u);
    // The buffer began as 7s, so this also proves that the added channels were written and not
    // skipped.
    EXPECT_EQ(bytes, std::vector<unsigned char>(6, kSilence8));
}

TEST(InterleavedAudio, NanTurnsIntoSilenceOnlyWhenChannelsDiffer)
{
    // The same two samples go through an equal and a differing channel count. NaN becomes the
    // lowest value (-32768 or 0) when the counts match and silence (0 or 128) when they differ.
    // 100000 lies far above full scale and saturates in both cases.
    const float src[2] = {NAN, 100000.0f};
    short same[2], adapted[4];
    unsigned char sameU[2], adaptedU[4];
    dsp::CopyConvertInterleavedAudio(same, 1, 2, src, 1, 2);
    dsp::CopyConvertInterleavedAudio(adapted, 1, 4, src, 1, 2);
    dsp::CopyConvertInterleavedAudio(sameU, 1, 2, src, 1, 2);
    dsp::CopyConvertInterleavedAudio(adaptedU, 1, 4, src, 1, 2);
    EXPECT_EQ(same[0], -32768);
    EXPECT_EQ(adapted[0], 0);
    EXPECT_EQ(sameU[0], 0);
    EXPECT_EQ(adaptedU[0], 128);
    EXPECT_EQ(same[1], 32767);
    EXPECT_EQ(adapted[1], 32767);
    EXPECT_EQ(sameU[1], 255);
    EXPECT_EQ(adaptedU[1], 255);

    const unsigned char bytes[3] = {0, 128, 255};
    short equal[3], spread[6];
    dsp::CopyConvertInterleavedAudio(equal, 3, 1, bytes, 3, 1);
    dsp::CopyConvertInterleavedAudio(spread, 3, 2, bytes, 3, 1);
    // A byte maps to (value - 128) * 256, so 255 gives 127 * 256 = 32512 and never reaches 32767.
    // Widening to two channels below must give the same values.
    EXPECT_EQ(std::vector<short>(equal, equal + 3), (std::vector<short>{-32768, 0, 32512}));
    EXPECT_EQ(std::vector<short>(spread, spread + 6), (std::vector<short>{-32768, 0, 0, 0, 32512, 0}));
}

TEST(AudioBlockCopies, RefusePairsThatNameNoSampleType)
{
    const std::vector<short> src = Iota(8);
    std::vector<short> dst(8, kUntouched);
    // Pairs of bits and float flag such as 64-bit integer, 16-bit float, 24-bit float and 8-bit
    // float name no sample type. They are tried on the source and on the destination, because
    // either one must be enough to refuse the copy.
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(dst.data(), 64, false, 4, 2, src.data(), 16, false, 4, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(dst.data(), 16, false, 4, 2, src.data(), 16, true, 4, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 64, false, 0, 4, 2, src.data(), 16, false, 0, 4, 2, 4),
              0u);
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 16, false, 0, 4, 2, src.data(), 16, true, 0, 4, 2, 4),
              0u);
    EXPECT_EQ(
        dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 16, true, 0, 4, 2, src.data(), 16, false, 4, 2),
        0u);
    // The template argument fixes the destination type here, so the source is the one side
    // described at run time that can be refused.
    EXPECT_EQ(
        dsp::CopyConvertInterleavedToPlanarAudio<short>(dst.data(), 0, 4, 2, src.data(), 16, true, 4, 2), 0u);
    EXPECT_EQ(
        dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 64, false, 4, 2, src.data(), 16, false, 0, 4, 2),
        0u);
    EXPECT_EQ(
        dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 16, false, 4, 2, src.data(), 24, true, 0, 4, 2),
        0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio<short>(dst.data(), 8, true, 4, 2, src.data(), 0, 4, 2),
              0u);
    // A single check after all the calls: none of them may have written before finding the bad
    // format.
    EXPECT_EQ(dst, std::vector<short>(8, kUntouched));
}

TEST(PlanarAudio, FillsPlanesTheSourceLacksWithSilence)
{
    const std::vector<short> src = Iota(20);  // planes 0..9 and 10..19
    std::vector<short> dst(24, kUntouched);
    // Destination offset 6 in planes of 8 leaves 2 frames, the source has 9 left from offset 1,
    // and 5 were asked for, so 2 move. They land at 6 and 7, then at 14 and 15. The third plane
    // has no source and gets zeros at 22 and 23 alone, so the silence covers the copied range and
    // not the whole plane.
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 6, 8, 3, src.data(), 1, 10, 2, 5), 2u);
    EXPECT_EQ(dst, (std::vector<short>{-1, -1, -1, -1, -1, -1, 1,  2,  -1, -1, -1, -1,
                                       -1, -1, 11, 12, -1, -1, -1, -1, -1, -1, 0,  0}));

    std::vector<unsigned char> bytes(4, 7);
    const unsigned char one[2] = {0, 255};
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(bytes.data(), 0, 2, 2, one, 0, 2, 1, 2), 2u);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 255, kSilence8, kSilence8}));
}

TEST(PlanarAudio, ClipsAndDropsSurplusPlanes)
{
    const std::vector<short> src = Iota(16);
    std::vector<short> dst(200, kUntouched), viaOffset(200, kUntouched);
    // The source sets the limit: from offset 3 in a plane of 4 there is 1 frame, though 10 were
    // requested and the destination holds 100.
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 0, 100, 1, src.data(), 3, 4, 1, 10), 1u);
    EXPECT_EQ(dst[0], 3);
    EXPECT_EQ(dst[1], kUntouched);

    dst.assign(200, kUntouched);
    // Source planes 2 and 3 have no destination and are dropped. 4 - 1 = 3 frames are left in the
    // source, which is below the 5 requested and the 8 that fit.
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 2, 10, 2, src.data(), 1, 4, 4, 5), 3u);
    // This routine takes a single channel count for both sides, so it serves as the reference for
    // the two planes that are kept.
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(viaOffset.data(), 2, 10, src.data(), 1, 4, 2, 5), 3u);
    EXPECT_EQ(dst, viaOffset);

    // Three ways to have nothing to do: no frames requested, the destination offset at the end of
    // its plane, and the source offset at the end of its plane.
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 0, 10, 2, src.data(), 0, 4, 1, 0), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 10, 10, 2, src.data(), 0, 4, 1, 3), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(dst.data(), 0, 10, 2, src.data(), 4, 4, 1, 3), 0u);
    EXPECT_EQ(dst, viaOffset);

    // a NaN keeps the contiguous value here, also with fewer source planes
    const float nan[1] = {NAN};
    short s[2];
    unsigned char u[2];
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(s, 0, 1, 2, nan, 0, 1, 1, 1), 1u);
    EXPECT_EQ(dsp::CopyConvertPlanarAudio(u, 0, 1, 2, nan, 0, 1, 1, 1), 1u);
    // The interleaved copy gives 0 and 128 for a NaN once the channel counts differ; the planar
    // copy does not make that distinction.
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(u[0], 0);
}

TEST(InterleavedToPlanarAudio, AdaptsChannelsAtTheOffset)
{
    const std::vector<short> src = Iota(10, 100);  // L0 R0 L1 R1 ...
    std::vector<short> dst(24, kUntouched);
    // 8 - 6 = 2 frames fit. The left samples 100 and 102 go to 6 and 7, the right ones 101 and 103
    // to 14 and 15, and the third plane is silent at the same two places.
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 6, 8, 3, src.data(), 5, 2), 2u);
    EXPECT_EQ(dst, (std::vector<short>{-1, -1, -1,  -1,  -1, -1, 100, 102, -1, -1, -1, -1,
                                       -1, -1, 101, 103, -1, -1, -1,  -1,  -1, -1, 0,  0}));

    const std::vector<short> four = Iota(8, 10);  // 2 frames of 4 channels
    std::vector<short> two(4, kUntouched);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(two.data(), 0, 2, 2, four.data(), 2, 4), 2u);
    // The frames are {10 11 12 13} and {14 15 16 17}; the planes take channel 0, then channel 1,
    // and the rest is dropped.
    EXPECT_EQ(two, (std::vector<short>{10, 14, 11, 15}));

    std::vector<short> whole(10), plain(10);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(whole.data(), 0, 5, 2, src.data(), 5, 2), 5u);
    // With equal channel counts, no offset and a full plane, the result has to match the plain
    // conversion.
    dsp::CopyConvertInterleavedToPlanar(plain.data(), src.data(), 5, 2);
    EXPECT_EQ(whole, plain);

    // The zero results come in turn from an offset at the plane's end, a plane of no length, no
    // source frames, no destination channels and no source channels.
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 8, 8, 3, src.data(), 5, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 0, 0, 3, src.data(), 5, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 0, 8, 3, src.data(), 0, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 0, 8, 0, src.data(), 5, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 0, 8, 3, src.data(), 5, 0), 0u);
}

TEST(InterleavedToPlanarAudio, ConvertsDroppedChannelsLikeTheStridedLoops)
{
    // Channel 0 is read at a step of 3 bytes, giving 0 and 128. A step of 2, the destination's
    // channel count, would read 2 in place of 128.
    const unsigned char bytes[6] = {0, 1, 2, 128, 3, 4};  // frames {0 1 2} {128 3 4}
    short s[4];
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(s, 0, 2, 2, bytes, 2, 3), 2u);
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(s[1], 0);
    const unsigned char last[3] = {255, 0, 0};
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarAudio(s, 0, 1, 2, last, 1, 3), 1u);
    EXPECT_EQ(s[0], 32512);

    const double nan[3] = {NAN, 70000.0, 0.0};
    short sn[2];
    unsigned char un[2];
    int in[2];
    dsp::CopyConvertInterleavedToPlanarAudio(sn, 0, 1, 2, nan, 1, 3);
    dsp::CopyConvertInterleavedToPlanarAudio(un, 0, 1, 2, nan, 1, 3);
    dsp::CopyConvertInterleavedToPlanarAudio(in, 0, 1, 2, nan, 1, 3);
    EXPECT_EQ(sn[0], 0);
    EXPECT_EQ(un[0], 128);
    // NaN turns into silence for short and unsigned char, but into the lowest value for int. That
    // value is written as a subtraction because 2147483648 by itself does not fit an int.
    EXPECT_EQ(in[0], -2147483647 - 1);
    EXPECT_EQ(sn[1], 32767);
    EXPECT_EQ(un[1], 255);
}

TEST(PlanarToInterleavedAudio, AdaptsChannelsFromTheOffset)
{
    const std::vector<short> src = Iota(20);  // planes 0..9, 10..19
    std::vector<short> dst(10, kUntouched);
    // Offset 7 in planes of 10 leaves 3 frames although the destination has room for 5. The next
    // call has room for 2, so there the destination sets the limit.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 5, 2, src.data(), 7, 10, 2), 3u);
    EXPECT_EQ(dst, (std::vector<short>{7, 17, 8, 18, 9, 19, -1, -1, -1, -1}));
    dst.assign(10, kUntouched);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 2, 2, src.data(), 7, 10, 2), 2u);
    EXPECT_EQ(dst, (std::vector<short>{7, 17, 8, 18, -1, -1, -1, -1, -1, -1}));

    std::vector<short> four(12, kUntouched);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(four.data(), 3, 4, src.data(), 0, 10, 2), 3u);
    // Channels 2 and 3 have no source plane and become 0 in each copied frame.
    EXPECT_EQ(four, (std::vector<short>{0, 10, 0, 0, 1, 11, 0, 0, 2, 12, 0, 0}));

    std::vector<unsigned char> bytes(4, 7);
    const float lr[2] = {1.0f, -1.0f};
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(bytes.data(), 1, 4, lr, 0, 1, 2), 1u);
    // Full scale maps to 255 and 0, and the two added channels take the 8-bit silence of 128.
    EXPECT_EQ(bytes, (std::vector<unsigned char>{255, 0, kSilence8, kSilence8}));

    std::vector<short> two(4), viaOffset(4);
    const std::vector<short> fourPlanes = Iota(8);
    // The planes are {0 1} {2 3} {4 5} {6 7}. The first two are kept, so the result is 0 2 1 3,
    // the same as naming 2 channels in the reference call.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(two.data(), 2, 2, fourPlanes.data(), 0, 2, 4), 2u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(viaOffset.data(), 2, fourPlanes.data(), 0, 2, 2),
              2u);
    EXPECT_EQ(two, viaOffset);

    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 5, 2, src.data(), 10, 10, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 0, 2, src.data(), 0, 10, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(dst.data(), 5, 0, src.data(), 0, 10, 2), 0u);
}

TEST(PlanarToInterleavedAudio, ConvertsAddedChannelsLikeTheStridedLoops)
{
    const unsigned char bytes[3] = {0, 128, 255};
    short s[6];
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(s, 3, 2, bytes, 0, 3, 1), 3u);
    EXPECT_EQ(std::vector<short>(s, s + 6), (std::vector<short>{-32768, 0, 0, 0, 32512, 0}));

    const double src[2] = {NAN, 70000.0};
    short sn[4];
    unsigned char un[4];
    dsp::CopyConvertPlanarToInterleavedAudio(sn, 2, 2, src, 0, 2, 1);
    dsp::CopyConvertPlanarToInterleavedAudio(un, 2, 2, src, 0, 2, 1);
    // One plane spread over two channels follows the rule for differing counts: NaN becomes
    // silence, and 70000 saturates at 32767.
    EXPECT_EQ(std::vector<short>(sn, sn + 4), (std::vector<short>{0, 0, 32767, 0}));
    EXPECT_EQ(std::vector<unsigned char>(un, un + 4), (std::vector<unsigned char>{128, 128, 255, 128}));
}

TEST(CopyConvertAudio, RoutesByPlacement)
{
    using P = AudioChannelPlacement;
    const std::vector<short> src = Iota(100);
    std::vector<short> dst(200, kUntouched);

    // interleaved to interleaved: destination frames 3..5 from source frames 5..7
    EXPECT_EQ(
        dsp::CopyConvertAudio(dst.data(), 3, 10, 2, P::Interleaved, src.data(), 5, 8, 2, P::Interleaved, 100),
        3u);
    // Frame 3 of 2 channels begins at sample 6 and source frame 5 at sample 10. The source has 8 -
    // 5 = 3 frames left, hence 10 to 15. The window takes one sample more on either side to show
    // that the neighbours are untouched.
    EXPECT_EQ(std::vector<short>(dst.begin() + 5, dst.begin() + 13),
              (std::vector<short>{-1, 10, 11, 12, 13, 14, 15, -1}));

    dst.assign(200, kUntouched);
    EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 90, 100, 2, P::Planar, src.data(), 45, 50, 2, P::Planar, 20),
              5u);
    // Here 50 - 45 = 5 frames move, so the last one lands at 94. Its partner in the second plane
    // lies 100 further in the destination and 50 further in the source, which gives 99 at 194.
    EXPECT_EQ(dst[94], 49);
    EXPECT_EQ(dst[194], 99);

    // interleaved source from frame 4 (sample 8) with 2 frames left
    dst.assign(200, kUntouched);
    EXPECT_EQ(
        dsp::CopyConvertAudio(dst.data(), 0, 10, 2, P::Planar, src.data(), 4, 6, 2, P::Interleaved, 100), 2u);
    EXPECT_EQ(std::vector<short>(dst.begin(), dst.begin() + 3), (std::vector<short>{8, 10, -1}));
    EXPECT_EQ(std::vector<short>(dst.begin() + 10, dst.begin() + 13), (std::vector<short>{9, 11, -1}));

    // interleaved destination from frame 7 (sample 14) with room for 1 frame
    dst.assign(200, kUntouched);
    EXPECT_EQ(
        dsp::CopyConvertAudio(dst.data(), 7, 8, 2, P::Interleaved, src.data(), 0, 50, 2, P::Planar, 100), 1u);
    // Frame 0 of the two planes is 0 and 50, since the second source plane starts at sample 50.
    EXPECT_EQ(std::vector<short>(dst.begin() + 13, dst.begin() + 17), (std::vector<short>{-1, 0, 50, -1}));
}

TEST(CopyConvertAudio, EmptyRequestsAndUnknownPlacementsCopyNothing)
{
    using P = AudioChannelPlacement;
    const std::vector<short> src = Iota(16);
    std::vector<short> dst(16, kUntouched);
    // Names neither of the two placements, so it must be refused on either side.
    const P bad = static_cast<P>(2);
    // All four layout pairs are tried, as each leads to a different copy and the refusals have to
    // hold on every route.
    for (const P dp : {P::Planar, P::Interleaved}) {
        for (const P sp : {P::Planar, P::Interleaved}) {
            EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 0, 0, 2, dp, src.data(), 0, 8, 2, sp, 8), 0u);
            EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 0, 8, 2, dp, src.data(), 8, 8, 2, sp, 8), 0u);
            EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 0, 8, 2, dp, src.data(), 0, 8, 2, sp, 0), 0u);
            EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 0, 8, 2, dp, src.data(), 0, 8, 2, bad, 8), 0u);
            EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 0, 8, 2, bad, src.data(), 0, 8, 2, sp, 8), 0u);
            for (const Format f : kBadFormats) {
                EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), 16, false, 0, 8, 2, dp, src.data(), f.bits,
                                                f.isFloat, 0, 8, 2, sp, 8),
                          0u);
                EXPECT_EQ(dsp::CopyConvertAudio(dst.data(), f.bits, f.isFloat, 0, 8, 2, dp, src.data(), 16,
                                                false, 0, 8, 2, sp, 8),
                          0u);
            }
        }
    }
    EXPECT_EQ(dst, std::vector<short>(16, kUntouched));
}
