/*
 * Checks the gathering functions, which collect separate channel runs into one interleaved or
 * planar buffer, on small cases with expected values written out by hand. Most tests build their
 * sources with GatherChannels, take a pointer table from GatherPointers, prefill the destination
 * with a marker and then compare both written and unwritten elements. The plain functions read one
 * table entry per channel and take offsets, while the Ins functions read a compact table holding
 * an entry per selected channel. Further tests cover NaN, saturation and format pairs that are
 * refused.
 */
#include "dsp/channels/gather.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

// Source values start at 100, so an element that still holds this marker was not written.
constexpr int kNotGathered = -7;

// Channel c holds 100 * (c + 1) + i at index i, so every written value names its source.
std::vector<std::vector<int>> GatherChannels(unsigned int count, std::size_t length)
{
    std::vector<std::vector<int>> ch(count, std::vector<int>(length));
    for (unsigned int c = 0; c < count; ++c) {
        // Channel ranges stay distinct for runs of up to 100 samples: channel 0 covers 100 to 199
        // and channel 1 starts at 200.
        std::iota(ch[c].begin(), ch[c].end(), 100 * static_cast<int>(c + 1));
    }
    return ch;
}

// The pointers refer into ch, which must outlive the table and must not be resized meanwhile. The
// result is left mutable so that tests can null single entries.
std::vector<const int*> GatherPointers(const std::vector<std::vector<int>>& ch)
{
    std::vector<const int*> p;
    for (const auto& c : ch) {
        p.push_back(c.data());
    }
    return p;
}

TEST(Gather, InterleaveWritesFromDestinationFrameAndSourceSample)
{
    const auto ch = GatherChannels(3, 8);
    auto src = GatherPointers(ch);
    std::vector<int> dst(24, kNotGathered);
    // Destination frame 2, source sample 3, two frames, three channels. Element 10 is frame 3 of
    // channel 1, so it must hold 200 + 3 + 1 = 204.
    dsp::ConvertGatherChannelsToInterleave(dst.data(), 2, src.data(), 3, 2, 3);
    for (std::size_t i = 0; i < dst.size(); ++i) {
        const bool written = i >= 6 && i < 12;  // frames 2 and 3
        // For i below 6 the unsigned i / 3 - 2 would wrap, but that branch is evaluated for
        // written elements alone.
        const int expected =
            written ? 100 * static_cast<int>(i % 3 + 1) + 3 + static_cast<int>(i / 3 - 2) : kNotGathered;
        EXPECT_EQ(dst[i], expected) << i;
    }
}

TEST(Gather, InterleaveFrameOffsetCountsFrames)
{
    const auto ch = GatherChannels(3, 4);
    auto src = GatherPointers(ch);
    std::vector<int> dst(24, kNotGathered);
    // Frame offset 2 with 3 channels starts at element 6, and four frames end before element 18.
    // An offset taken in samples would start at element 2 instead.
    dsp::ConvertGatherChannelsToInterleave(dst.data(), 2, src.data(), 0, 4, 3);
    for (std::size_t i = 0; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i] != kNotGathered, i >= 6 && i < 18) << i;
    }
}

TEST(Gather, InterleaveOneChannelIsContiguousRunFromSourceOffset)
{
    const auto ch = GatherChannels(1, 12);
    auto src = GatherPointers(ch);
    std::vector<int> dst(10, kNotGathered);
    // With one channel the frame offset equals the element offset, so samples 5 to 8 of the source
    // land in elements 3 to 6.
    dsp::ConvertGatherChannelsToInterleave(dst.data(), 3, src.data(), 5, 4, 1);
    EXPECT_EQ(dst, (std::vector<int>{kNotGathered, kNotGathered, kNotGathered, 105, 106, 107, 108,
                                     kNotGathered, kNotGathered, kNotGathered}));
    // The one-channel case must honour a null entry as well.
    src[0] = nullptr;
    std::vector<int> untouched(10, kNotGathered);
    dsp::ConvertGatherChannelsToInterleave(untouched.data(), 0, src.data(), 0, 4, 1);
    EXPECT_EQ(untouched, std::vector<int>(10, kNotGathered));
}

TEST(Gather, NullEntryLeavesItsChannelUntouched)
{
    const auto ch = GatherChannels(3, 2);
    auto src = GatherPointers(ch);
    // Plain tables are indexed by channel, so the gap stays at channel 1 and channel 2 still reads
    // its own source.
    src[1] = nullptr;
    std::vector<int> dst(6, kNotGathered);
    dsp::ConvertGatherChannelsToInterleave(dst.data(), 0, src.data(), 0, 2, 3);
    EXPECT_EQ(dst, (std::vector<int>{100, kNotGathered, 300, 101, kNotGathered, 301}));

    std::vector<int> planar(6, kNotGathered);
    dsp::ConvertGatherChannelsToPlanar(planar.data(), 0, src.data(), 0, 2, 3);
    EXPECT_EQ(planar, (std::vector<int>{100, 101, kNotGathered, kNotGathered, 300, 301}));
}

TEST(Gather, PlainFamiliesHaveNoChannelLimit)
{
    // Forty channels are more than a 32-bit mask could describe. Element 79 is the second sample
    // of channel 39 in both layouts: 1 * 40 + 39 interleaved and 39 * 2 + 1 in planes.
    const auto ch = GatherChannels(40, 2);
    auto src = GatherPointers(ch);
    std::vector<int> interleaved(80, kNotGathered);
    std::vector<int> planar(80, kNotGathered);
    dsp::ConvertGatherChannelsToInterleave(interleaved.data(), 0, src.data(), 0, 2, 40);
    dsp::ConvertGatherChannelsToPlanar(planar.data(), 0, src.data(), 0, 2, 40);
    EXPECT_EQ(interleaved[79], 100 * 40 + 1);
    EXPECT_EQ(planar[79], 100 * 40 + 1);
}

TEST(Gather, InterleaveInsFillsSelectedChannelsFromCompactSources)
{
    // Mask bits at or above the channel count are ignored: 0b110 on two channels selects channel 1
    // alone, which takes the first source. With 33 channels nothing is written, even under a full
    // mask, and the call still reports success.
    const struct
    {
        unsigned int channels;
        unsigned int mask;
        std::vector<int> expected;  // two frames
    } cases[] = {
        {4, 0b1010, {kNotGathered, 100, kNotGathered, 200, kNotGathered, 101, kNotGathered, 201}},
        {2, 0b110, {kNotGathered, 100, kNotGathered, 101}},
        {3, 0b101, {100, kNotGathered, 200, 101, kNotGathered, 201}},
        {3, 0xFF, {100, 200, 300, 101, 201, 301}},
        {1, 0b10, {kNotGathered, kNotGathered}},
        {1, 0b11, {100, 101}},
        {33, 0xFFFFFFFF, std::vector<int>(66, kNotGathered)},
        {4, 0, std::vector<int>(8, kNotGathered)},
    };
    // Four sources are enough, since no case that writes selects more than three channels.
    const auto ch = GatherChannels(4, 2);
    auto src = GatherPointers(ch);
    for (const auto& c : cases) {
        std::vector<int> dst(c.expected.size(), kNotGathered);
        // An array of const int* cannot be passed as const void**, so the pointers are copied into
        // a table of the erased type.
        std::vector<const void*> erased(src.begin(), src.end());
        EXPECT_TRUE(dsp::ConvertGatherChannelsToInterleaveIns(dst.data(), 32, false, erased.data(), 32, false,
                                                              2, c.channels, c.mask));
        EXPECT_EQ(dst, c.expected) << c.channels << " " << c.mask;
    }
}

TEST(Gather, InterleaveInsAt32ChannelsLeavesUnselectedChannel31)
{
    const auto ch = GatherChannels(32, 1);
    auto src = GatherPointers(ch);
    std::vector<int> dst(32, kNotGathered);
    // The mask clears bit 31 alone. Channels 0 to 30 are all selected, so compact position and
    // channel number agree and channel 30 holds 100 * 31 = 3100. This is the largest channel count
    // a mask covers, where a shift by the count itself would be undefined.
    dsp::ConvertGatherChannelsToInterleaveIns(dst.data(), src.data(), 1, 32, 0x7FFFFFFF);
    EXPECT_EQ(dst[30], 3100);
    EXPECT_EQ(dst[31], kNotGathered);
}

TEST(Gather, PlanarWritesEveryPlaneAfterTheElementOffset)
{
    // Every one of the planes is written whatever the offset; the caller sizes the buffer to
    // dstOffset + channels * frames.
    const struct
    {
        unsigned int channels;
        std::size_t frames;
        // Counted in elements, so it need not be a multiple of the plane length or the channel
        // count.
        std::size_t dstOffset;
    } cases[] = {{3, 10, 0}, {3, 10, 15}, {2, 4, 2}, {2, 4, 4}, {2, 4, 9}};
    for (const auto& c : cases) {
        const auto ch = GatherChannels(c.channels, c.frames);
        auto src = GatherPointers(ch);
        // Three elements beyond the last plane show up any write past the end.
        std::vector<int> dst(c.dstOffset + c.channels * c.frames + 3, kNotGathered);
        dsp::ConvertGatherChannelsToPlanar(dst.data(), c.dstOffset, src.data(), 0, c.frames, c.channels);
        for (std::size_t i = 0; i < dst.size(); ++i) {
            const bool written = i >= c.dstOffset && i < c.dstOffset + c.channels * c.frames;
            // Wraps for elements before the offset, but is used for written ones alone. In case
            // {2, 4, 2} element 7 gives k = 5, which is plane 1, sample 1, so 201 is expected.
            const std::size_t k = i - c.dstOffset;
            const int expected =
                written ? 100 * static_cast<int>(k / c.frames + 1) + static_cast<int>(k % c.frames)
                        : kNotGathered;
            EXPECT_EQ(dst[i], expected) << "offset " << c.dstOffset << " element " << i;
        }
    }
}

TEST(Gather, PlanarReadsEverySourceFromItsOffset)
{
    const auto ch = GatherChannels(3, 8);
    auto src = GatherPointers(ch);
    std::vector<int> dst(15, kNotGathered);
    // Five frames are read from sample 2 of every source, so plane 0 runs from 102 to 106 and
    // plane 2 starts at element 10 with 302.
    dsp::ConvertGatherChannelsToPlanar(dst.data(), 0, src.data(), 2, 5, 3);
    EXPECT_EQ(dst[0], 102);
    EXPECT_EQ(dst[4], 106);
    EXPECT_EQ(dst[10], 302);
}

TEST(Gather, PlanarInsFillsSelectedPlanes)
{
    const auto ch = GatherChannels(2, 10);
    auto src = GatherPointers(ch);
    std::vector<int> dst(30, kNotGathered);
    // Planes 0 and 2 are selected and take sources 0 and 1; plane 1, elements 10 to 19, keeps its
    // marker.
    dsp::ConvertGatherChannelsToPlanarIns(dst.data(), src.data(), 10, 3, 0b101);
    for (std::size_t i = 0; i < dst.size(); ++i) {
        const int expected = i < 10   ? 100 + static_cast<int>(i)
                             : i < 20 ? kNotGathered
                                      : 200 + static_cast<int>(i - 20);
        EXPECT_EQ(dst[i], expected) << i;
    }

    // A null compact entry keeps its plane and still uses up its position.
    src[0] = nullptr;
    std::vector<int> skipped(30, kNotGathered);
    dsp::ConvertGatherChannelsToPlanarIns(skipped.data(), src.data(), 10, 3, 0b101);
    EXPECT_EQ(skipped[0], kNotGathered);
    EXPECT_EQ(skipped[20], 200);
}

TEST(Gather, PlanarInsMaskEdges)
{
    const auto ch = GatherChannels(2, 2);
    auto src = GatherPointers(ch);
    // Selected planes take their sources in order, and bits beyond the channel count select
    // nothing: {2, 0b100} leaves both planes as they were.
    const struct
    {
        unsigned int channels;
        unsigned int mask;
        std::vector<int> expected;  // planes of two frames
    } cases[] = {
        {4, 0b1010, {kNotGathered, kNotGathered, 100, 101, kNotGathered, kNotGathered, 200, 201}},
        {2, 0b110, {kNotGathered, kNotGathered, 100, 101}},
        {2, 0b100, {kNotGathered, kNotGathered, kNotGathered, kNotGathered}},
        {1, 0b1, {100, 101}},
        {1, 0b10, {kNotGathered, kNotGathered}},
    };
    for (const auto& c : cases) {
        std::vector<int> dst(c.expected.size(), kNotGathered);
        dsp::ConvertGatherChannelsToPlanarIns(dst.data(), src.data(), 2, c.channels, c.mask);
        EXPECT_EQ(dst, c.expected) << c.channels << " " << c.mask;
    }
    const auto wide = GatherChannels(2, 1);
    auto wideSrc = GatherPointers(wide);
    std::vector<int> dst(32, kNotGathered);
    // The two outermost bits of a full mask: the second compact source belongs to channel 31, not
    // to channel 1.
    dsp::ConvertGatherChannelsToPlanarIns(dst.data(), wideSrc.data(), 1, 32, 0x80000001);
    EXPECT_EQ(dst[0], 100);
    EXPECT_EQ(dst[31], 200);
    std::vector<int> none(32, kNotGathered);
    // With 31 channels, bit 31 lies just outside the range and must be dropped.
    dsp::ConvertGatherChannelsToPlanarIns(none.data(), wideSrc.data(), 1, 31, 0x80000000);
    EXPECT_EQ(none, std::vector<int>(32, kNotGathered));
}

// NaN into short and unsigned char depends on the path: strided interleaved writes give silence,
// contiguous runs the minimum. Out-of-range values saturate alike everywhere.
TEST(Gather, NanAndOverrangeByPath)
{
    const float nan = std::nanf("");
    const float a[1] = {nan};
    const float b[1] = {100000.0f};
    const float* two[2] = {a, b};
    const float* one[1] = {a};

    short s[2] = {};
    unsigned char u[2] = {};
    // Two interleaved channels are a strided write, so NaN becomes silence, which is 0 for short
    // and 128 for unsigned char.
    dsp::ConvertGatherChannelsToInterleave(s, 0, two, 0, 1, 2);
    dsp::ConvertGatherChannelsToInterleave(u, 0, two, 0, 1, 2);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(u[0], 128);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(u[1], 255);
    dsp::ConvertGatherChannelsToInterleaveIns(s, two, 1, 2, 3);
    EXPECT_EQ(s[0], 0);

    // One interleaved channel is a contiguous run, so the same NaN now gives the minimum of each
    // type.
    dsp::ConvertGatherChannelsToInterleave(s, 0, one, 0, 1, 1);
    dsp::ConvertGatherChannelsToInterleave(u, 0, one, 0, 1, 1);
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(u[0], 0);

    // Planes are contiguous whatever the channel count, so NaN gives the minimum here too, even
    // with two channels.
    dsp::ConvertGatherChannelsToPlanar(s, 0, two, 0, 1, 2);
    dsp::ConvertGatherChannelsToPlanar(u, 0, two, 0, 1, 2);
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(u[1], 255);
}

TEST(Gather, FloatIntoShortPlanes)
{
    const float a[2] = {0.5f, -1.0f};
    const float* src[1] = {a};
    short dst[2] = {};
    // The explicit float names the source type, while the destination format is given at run time.
    // Full scale is 32768: 0.5 becomes 16384 and -1.0 becomes -32768.
    EXPECT_TRUE(dsp::ConvertGatherChannelsToPlanar<float>(dst, 16, false, 0, src, 0, 2, 1));
    EXPECT_EQ(dst[0], 16384);
    EXPECT_EQ(dst[1], -32768);
}

TEST(Gather, UnsupportedPairsWriteNothing)
{
    const int a[2] = {1, 2};
    const void* src[1] = {a};
    int dst[2] = {kNotGathered, kNotGathered};
    // The refused formats are 16-bit float, 64-bit integer, 24-bit float and 12-bit integer, tried
    // on either side of the pair.
    EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleave(dst, 32, false, 0, src, 16, true, 0, 2, 1));
    EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleave(dst, 64, false, 0, src, 32, false, 0, 2, 1));
    EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanar(dst, 32, false, 0, src, 24, true, 0, 2, 1));
    EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanarIns(dst, 32, false, src, 12, false, 2, 1, 1));
    EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleaveIns(dst, 64, false, src, 32, false, 2, 1, 1));
    EXPECT_EQ(dst[0], kNotGathered);
    EXPECT_EQ(dst[1], kNotGathered);
    // Supported pairs with nothing to do succeed.
    EXPECT_TRUE(dsp::ConvertGatherChannelsToInterleave(dst, 32, false, 0, src, 32, false, 0, 0, 1));
    // A null source table counts as nothing to do, even with two frames asked for.
    EXPECT_TRUE(dsp::ConvertGatherChannelsToPlanar(dst, 32, false, 0, nullptr, 32, false, 0, 2, 1));
    EXPECT_EQ(dst[0], kNotGathered);
}

}  // namespace
