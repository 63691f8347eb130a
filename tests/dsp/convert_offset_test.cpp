/*
 * Checks the layout conversions that start part-way into a plane: planar to interleaved reads from
 * a source offset, interleaved to planar writes at a destination offset, and planar to planar
 * takes an offset on both sides. The calls return the frames copied per channel, which is the
 * smallest of what the source has left, what the destination has room for and, for planar to
 * planar, the count asked for. The tests prefill the destination with a marker, so they check both
 * the samples written and those that must stay untouched. Requests that are empty, out of range or
 * of an invalid format return 0 and write nothing.
 */
#include "dsp/convert/convert_offset.h"
#include "dsp/convert/convert_samples.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace dsptest;

namespace {

// Marks samples no call has written. The integer ramps used as sources hold no negative values, so
// a -1 left in a destination can't be a copied sample.
constexpr short kNotConverted = -1;

}  // namespace

TEST(PlanarToInterleavedWithOffset, TakesPlaneFramesFromTheOffset)
{
    const std::vector<short> src = Iota(20);  // planes 0..9 and 10..19
    std::vector<short> dst(16, kNotConverted);
    // The destination has room for 8 frames, but each plane of 10 has only 10 - 4 = 6 left after
    // the offset, so 6 frames are copied. Frame 0 is src[4] and src[10 + 4], giving 4, 14, and the
    // last 4 of the 16 samples stay -1.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 8, src.data(), 4, 10, 2), 6u);
    EXPECT_EQ(dst, (std::vector<short>{4, 14, 5, 15, 6, 16, 7, 17, 8, 18, 9, 19, -1, -1, -1, -1}));

    // the plane stride stays the plane length when fewer frames are wanted
    dst.assign(16, kNotConverted);
    // Here the destination is the limit, with 4 frames of room against 10 in the plane. Channel 1
    // must still begin at src[10]; a stride taken from the copied count would read src[4] instead.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 4, src.data(), 0, 10, 2), 4u);
    EXPECT_EQ(std::vector<short>(dst.begin(), dst.begin() + 9),
              (std::vector<short>{0, 10, 1, 11, 2, 12, 3, 13, -1}));

    // short planes: the whole-block conversion, later frames untouched
    const std::vector<short> shortPlanes = Iota(8);
    dst.assign(20, kNotConverted);
    // The plane runs out first: 10 frames of room but 4 in the source, so the result must equal
    // the conversion without offset and dst[8], the first sample of frame 4, keeps its marker.
    EXPECT_EQ((dsp::CopyConvertPlanarToInterleavedWithOffset<short, short>(dst.data(), 10, shortPlanes.data(),
                                                                           0, 4, 2)),
              4u);
    std::vector<short> whole(8);
    dsp::CopyConvertPlanarToInterleaved(whole.data(), shortPlanes.data(), 4, 2);
    EXPECT_EQ(std::vector<short>(dst.begin(), dst.begin() + 8), whole);
    EXPECT_EQ(dst[8], kNotConverted);
}

TEST(InterleavedToPlanarWithOffset, WritesEveryPlaneFromTheOffset)
{
    const std::vector<short> src = Iota(10, 100);  // L0=100 R0=101 L1=102 R1=103 ...
    std::vector<short> dst(16, kNotConverted);
    // Planes of 8 with a write offset of 6 leave room for 2 of the 5 source frames. Channel 0
    // lands at dst[6] and dst[7], channel 1 at dst[8 + 6] and dst[8 + 7]; running past plane 0
    // would overwrite the start of plane 1.
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(dst.data(), 6, 8, src.data(), 5, 2), 2u);
    EXPECT_EQ(dst, (std::vector<short>{-1, -1, -1, -1, -1, -1, 100, 102, -1, -1, -1, -1, -1, -1, 101, 103}));

    std::vector<short> mono(10, kNotConverted);
    // With one channel the source is the limit: 4 frames fit into the 7 places after offset 3, and
    // the markers on both sides must survive.
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(mono.data(), 3, 10, src.data(), 4, 1), 4u);
    EXPECT_EQ(mono, (std::vector<short>{-1, -1, -1, 100, 101, 102, 103, -1, -1, -1}));
}

TEST(LayoutConversionWithOffset, EmptyOrOutOfRangeRequestsCopyNothing)
{
    const std::vector<short> src = Iota(20);
    std::vector<short> dst(20, kNotConverted);
    const auto untouched = dst;
    // The empty cases in turn: no channels, no source plane length, no destination room. An offset
    // equal to the plane length, as in the next two calls, leaves 0 frames and must not wrap round
    // to a huge unsigned count.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 8, src.data(), 4, 10, 0), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 8, src.data(), 0, 0, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 0, src.data(), 0, 10, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 8, src.data(), 10, 10, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(dst.data(), 8, 8, src.data(), 5, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(dst.data(), 0, 8, src.data(), 0, 2), 0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(dst.data(), 0, 0, src.data(), 5, 2), 0u);
    EXPECT_EQ(dst, untouched);
    // A 64-bit integer source and a 16-bit float destination name no sample type. These calls
    // report that as 0 frames, the same result as for an empty request.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(dst.data(), 16, false, 8, src.data(), 64, false,
                                                            0, 10, 2),
              0u);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(dst.data(), 16, true, 0, 8, src.data(), 16, false,
                                                            5, 2),
              0u);
    EXPECT_EQ(dst, untouched);
}

TEST(LayoutConversionWithOffset, HandlesFortyChannels)
{
    const std::vector<short> planar = Iota(40 * 3);
    std::vector<short> interleaved(40 * 3), back(40 * 3);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(interleaved.data(), 3, planar.data(), 0, 3, 40),
              3u);
    // Frame 1 of the last channel: interleaved index 1 * 40 + 39 = 79 must hold planar index 39 *
    // 3 + 1 = 118.
    EXPECT_EQ(interleaved[1 * 40 + 39], planar[39 * 3 + 1]);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(back.data(), 0, 3, interleaved.data(), 3, 40),
              3u);
    EXPECT_EQ(back, planar);
}

TEST(LayoutConversionWithOffset, NanDependsOnWhetherTheCopyIsOneRun)
{
    const float nan = NAN;
    const std::vector<float> src(4, nan);
    // A NaN turns into a different integer depending on the path taken. When the copy is handled
    // as one run it becomes the lowest value, -32768 or 0 for unsigned bytes; otherwise it becomes
    // silence, 0 or 128. One channel isn't enough to get the single run: planar to interleaved
    // with a source offset of 1 still gives silence, while interleaved to planar takes the run
    // even at a destination offset.
    const struct
    {
        const char* what;
        unsigned long (*run)(void* dst, unsigned bits, const float* src);
        bool oneRun;
    } cases[] = {
        {"planar to interleaved, 2 channels, offset 1",
         [](void* d, unsigned b, const float* s) {
             return dsp::CopyConvertPlanarToInterleavedWithOffset<float>(d, b, false, 1, s, 1, 2, 2);
         },
         false},
        {"interleaved to planar, 2 channels",
         [](void* d, unsigned b, const float* s) {
             return dsp::CopyConvertInterleavedToPlanarWithOffset<float>(d, b, false, 0, 2, s, 2, 2);
         },
         false},
        {"interleaved to planar, 1 channel",
         [](void* d, unsigned b, const float* s) {
             return dsp::CopyConvertInterleavedToPlanarWithOffset<float>(d, b, false, 1, 4, s, 2, 1);
         },
         true},
        {"planar to interleaved, 1 channel, offset 1",
         [](void* d, unsigned b, const float* s) {
             return dsp::CopyConvertPlanarToInterleavedWithOffset<float>(d, b, false, 1, s, 1, 2, 1);
         },
         false},
        {"planar to interleaved, 1 channel, whole plane",
         [](void* d, unsigned b, const float* s) {
             return dsp::CopyConvertPlanarToInterleavedWithOffset<float>(d, b, false, 4, s, 0, 2, 1);
         },
         true},
    };
    for (const auto& c : cases) {
        // The fill value 7 is none of the four possible results, so a sample that differs from it
        // must have been written.
        std::vector<short> s(4, 7);
        std::vector<unsigned char> u(4, 7);
        EXPECT_GT(c.run(s.data(), 16, src.data()), 0u);
        EXPECT_GT(c.run(u.data(), 8, src.data()), 0u);
        // The place of the first written sample depends on the case; with a destination offset of
        // 1 it is index 1. Both buffers have the same layout, so the index found in the shorts
        // also serves for the bytes.
        const auto written = std::find_if(s.begin(), s.end(), [](short x) { return x != 7; });
        ASSERT_NE(written, s.end()) << c.what;
        EXPECT_EQ(*written, c.oneRun ? -32768 : 0) << c.what;
        EXPECT_EQ(u[static_cast<std::size_t>(written - s.begin())], c.oneRun ? 0 : 128) << c.what;
    }
}

TEST(LayoutConversionWithOffset, SaturatesAndWidensAtOffsets)
{
    const double big[4] = {0, 0, 1.0e8, -1.0e8};
    short s[2];
    unsigned char u[2];
    // Offset 2 skips the two zeros, so only the out-of-range values are converted. They must clamp
    // to the ends of the integer range rather than wrap.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(s, 2, big, 2, 4, 1), 2u);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(u, 2, big, 2, 4, 1), 2u);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(u[0], 255);
    EXPECT_EQ(u[1], 0);

    const unsigned char bytes[5] = {9, 9, 0, 128, 255};
    short wide[3];
    // Unsigned bytes are centred on 128 and widen by 256: 0 gives (0 - 128) * 256 = -32768, 128
    // gives 0 and 255 gives 127 * 256 = 32512. The two leading 9s lie before the offset and must
    // not appear.
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(wide, 3, bytes, 2, 5, 1), 3u);
    EXPECT_EQ(std::vector<short>(wide, wide + 3), (std::vector<short>{-32768, 0, 32512}));
}

TEST(PlanarWithOffset, ClipsToBothSides)
{
    const std::vector<short> src = Iota(100);  // planes of 50
    std::vector<short> dst(200, kNotConverted);
    // Three limits meet here: 100 - 90 = 10 frames of destination room, 50 - 45 = 5 frames of
    // source and 20 requested, so 5 are copied.
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 90, 100, src.data(), 45, 50, 2, 20), 5u);
    for (std::size_t i = 0; i < 200; ++i) {
        short want = kNotConverted;
        // Plane 0 receives source samples 45 to 49. Plane 1 starts at 100 in the destination and
        // 50 in the source, so its frames go from src[95] to dst[190].
        if (i >= 90 && i < 95) {
            want = static_cast<short>(i - 90 + 45);
        } else if (i >= 190 && i < 195) {
            want = static_cast<short>(i - 190 + 95);
        }
        EXPECT_EQ(dst[i], want) << i;
    }
    // One frame of destination room is the limit in this call; in the next it is one remaining
    // source frame.
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 99, 100, src.data(), 45, 50, 2, 20), 1u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 90, 100, src.data(), 49, 50, 2, 20), 1u);
}

TEST(PlanarWithOffset, EmptyOrOutOfRangeRequestsCopyNothing)
{
    const std::vector<short> src = Iota(100);
    std::vector<short> dst(200, kNotConverted);
    const auto untouched = dst;
    // Each call makes one quantity zero: the requested frames, destination room, source frames
    // left, channels, destination plane length, then source plane length.
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 100, src.data(), 0, 50, 2, 0), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 100, 100, src.data(), 0, 50, 2, 10), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 100, src.data(), 50, 50, 2, 10), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 100, src.data(), 0, 50, 0, 10), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 0, src.data(), 0, 50, 2, 10), 0u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 100, src.data(), 0, 0, 2, 10), 0u);
    for (const Format bad : kBadFormats) {
        // An invalid format must be refused on the source side and, in the second call, on the
        // destination side.
        EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 16, false, 0, 100, src.data(), bad.bits,
                                                   bad.isFloat, 0, 50, 2, 10),
                  0u);
        EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), bad.bits, bad.isFloat, 0, 100, src.data(), 16,
                                                   false, 0, 50, 2, 10),
                  0u);
    }
    EXPECT_EQ(dst, untouched);
}

TEST(PlanarWithOffset, WholePlanesAndPartialPlanes)
{
    const std::vector<short> src = Iota(3 * 64);
    std::vector<short> dst(3 * 64, kNotConverted);
    // Asking for 1000 frames is cut to the plane length of 64, and equal plane lengths make the
    // result a complete copy of all three planes.
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 64, src.data(), 0, 64, 3, 1000), 64u);
    EXPECT_EQ(dst, src);

    dst.assign(3 * 64, kNotConverted);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 64, src.data(), 0, 64, 3, 10), 10u);
    // Plane 1 starts at 64 and gets 10 frames, so index 73 is its last copied sample. Index 63,
    // the end of plane 0, must keep its marker, which shows that the planes aren't copied as one
    // block.
    EXPECT_EQ(dst[64 + 9], 64 + 9);
    EXPECT_EQ(dst[64 + 10], kNotConverted);
    EXPECT_EQ(dst[63], kNotConverted);

    // plane lengths differ: dst planes 10 apart, src planes 4 apart
    dst.assign(20, kNotConverted);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(dst.data(), 0, 10, src.data(), 0, 4, 2, 4), 4u);
    EXPECT_EQ(dst,
              (std::vector<short>{0, 1, 2, 3, -1, -1, -1, -1, -1, -1, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1}));

    const unsigned char silence = 128;
    // Both targets start with values other than the expected ones, so a conversion that wrote
    // nothing would fail. Byte 128 must become exactly 0.0 and return as 128.
    float zero = 1.0f;
    unsigned char back = 0;
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(&zero, 0, 1, &silence, 0, 1, 1, 1), 1u);
    EXPECT_EQ(dsp::CopyConvertPlanarWithOffset(&back, 0, 1, &zero, 0, 1, 1, 1), 1u);
    EXPECT_EQ(zero, 0.0f);
    EXPECT_EQ(back, 128);
}
