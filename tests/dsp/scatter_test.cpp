/*
 * Checks the scatter functions, which split one interleaved or planar buffer into a separate run
 * per channel, on small cases with results worked out by hand. Most tests number the source
 * elements from 100 and prefill the destinations with a marker, so a result shows which element
 * landed where and which places were left alone. Calls with typed pointers and calls with formats
 * given at run time are mixed. The later tests cover masks, NaN and saturation, and input for
 * which nothing may be written.
 */
#include "dsp/channels/scatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

// Lies outside the values Source produces, which start at 100, so an untouched place cannot be
// taken for a copied one.
constexpr int kNotScattered = -7;

// Source element i holds 100 + i, so every written value names its source element.
std::vector<int> Source(std::size_t count)
{
    std::vector<int> s(count);
    std::iota(s.begin(), s.end(), 100);
    return s;
}

// Destination runs with a pointer to each. A test can null an entry of ptrs and still inspect the
// run behind it. The pointers refer to this object's own buffers, so a copy would still point into
// the original.
struct Outputs
{
    // All runs get their final length before their addresses are taken; resizing one later could
    // leave its pointer dangling.
    Outputs(std::size_t count, std::size_t length) : runs(count, std::vector<int>(length, kNotScattered))
    {
        for (auto& r : runs) {
            ptrs.push_back(r.data());
        }
    }
    std::vector<std::vector<int>> runs;
    std::vector<int*> ptrs;
};

// Lets a braced list stand inside EXPECT_EQ: the parentheses of the call keep the macro from
// splitting its arguments at the commas.
std::vector<int> Values(std::initializer_list<int> values)
{
    return values;
}

TEST(Scatter, InterleavedSkipsNullDestinationsAndHonoursOffsets)
{
    // Source offset 2 skips two frames of three channels, so channel 0 starts at element 6, value
    // 106, and steps by 3. Four frames land at indices 5 to 8 of each run.
    const auto src = Source(3 * 6);
    Outputs out(3, 10);
    out.ptrs[1] = nullptr;
    // Copied after the entry was cleared, so the void pointer array carries the null as well.
    std::vector<void*> erased(out.ptrs.begin(), out.ptrs.end());
    EXPECT_TRUE(
        dsp::ConvertScatterInterleavedChannels(erased.data(), 32, false, 5, src.data(), 32, false, 2, 4, 3));
    const int u = kNotScattered;
    EXPECT_EQ(out.runs[0], Values({u, u, u, u, u, 106, 109, 112, 115, u}));
    EXPECT_EQ(out.runs[1], std::vector<int>(10, u));
    EXPECT_EQ(out.runs[2], Values({u, u, u, u, u, 108, 111, 114, 117, u}));
}

TEST(Scatter, InterleavedSourceOffsetCountsFrames)
{
    // Offset 3 with two channels starts at element 3 * 2 = 6. In the mono case below, frames and
    // elements coincide and offset 4 starts at 104.
    const auto src = Source(10);
    Outputs out(2, 2);
    dsp::ConvertScatterInterleavedChannels(out.ptrs.data(), 0, src.data(), 3, 2, 2);
    EXPECT_EQ(out.runs[0], Values({106, 108}));
    EXPECT_EQ(out.runs[1], Values({107, 109}));

    Outputs mono(1, 3);
    dsp::ConvertScatterInterleavedChannels(mono.ptrs.data(), 0, src.data(), 4, 3, 1);
    EXPECT_EQ(mono.runs[0], Values({104, 105, 106}));
}

TEST(Scatter, PlainFamiliesHaveNoChannelLimit)
{
    // Forty channels exceed the 32 bits of a mask. Channel 39 has elements 39 and 79 when
    // interleaved, and 78 and 79 when planar.
    const auto src = Source(80);
    Outputs interleaved(40, 2);
    Outputs planar(40, 2);
    dsp::ConvertScatterInterleavedChannels(interleaved.ptrs.data(), 0, src.data(), 0, 2, 40);
    dsp::ConvertScatterPlanarChannels(planar.ptrs.data(), 0, src.data(), 0, 2, 40);
    EXPECT_EQ(interleaved.runs[39], Values({139, 179}));
    EXPECT_EQ(planar.runs[39], Values({178, 179}));
}

TEST(Scatter, PlanarTakesEveryPlaneAfterTheElementOffset)
{
    // The offset shifts all planes together and need not be a multiple of the frame count: with 10
    // frames and offset 15, channel 1 starts at element 15 + 10 = 25.
    const struct
    {
        unsigned int channels;
        std::size_t frames;
        std::size_t srcOffset;
    } cases[] = {{3, 10, 0}, {3, 10, 15}, {2, 4, 2}, {2, 4, 4}};
    for (const auto& c : cases) {
        const auto src = Source(c.srcOffset + c.channels * c.frames);
        Outputs out(c.channels, c.frames);
        dsp::ConvertScatterPlanarChannels(out.ptrs.data(), 0, src.data(), c.srcOffset, c.frames, c.channels);
        for (unsigned int ch = 0; ch < c.channels; ++ch) {
            for (std::size_t f = 0; f < c.frames; ++f) {
                EXPECT_EQ(out.runs[ch][f], 100 + static_cast<int>(c.srcOffset + ch * c.frames + f))
                    << "offset " << c.srcOffset << " channel " << ch;
            }
        }
    }
}

TEST(Scatter, PlanarSkipsNullEntryAndWritesAtDestinationOffset)
{
    // A skipped channel still occupies its plane: with 4 frames, channel 2 starts at element 8
    // although channel 1 has no destination.
    const auto src = Source(12);
    Outputs out(3, 4);
    out.ptrs[1] = nullptr;
    dsp::ConvertScatterPlanarChannels(out.ptrs.data(), 0, src.data(), 0, 4, 3);
    EXPECT_EQ(out.runs[0], Values({100, 101, 102, 103}));
    EXPECT_EQ(out.runs[1], std::vector<int>(4, kNotScattered));
    EXPECT_EQ(out.runs[2], Values({108, 109, 110, 111}));

    // The destination offset moves only the writing position: channel 1 is read from element 4 and
    // written from index 5.
    Outputs shifted(2, 10);
    dsp::ConvertScatterPlanarChannels(shifted.ptrs.data(), 5, src.data(), 0, 4, 2);
    const int u = kNotScattered;
    EXPECT_EQ(shifted.runs[1], Values({u, u, u, u, u, 104, 105, 106, 107, u}));
}

TEST(Scatter, SelFamiliesFillCompactDestinations)
{
    // Expected runs are listed in destination order, and destinations beyond the list must stay
    // untouched. Mask bits at or above the channel count select nothing: two channels with 0b0110
    // give channel 1 alone, in the first destination. With 33 channels even a full mask writes
    // nothing.
    const struct
    {
        bool planar;
        unsigned int channels;
        unsigned int mask;
        std::vector<std::vector<int>> expected;  // two frames per destination
    } cases[] = {
        {false, 4, 0b1010, {{101, 105}, {103, 107}}},
        {false, 2, 0b0110, {{101, 103}}},
        {false, 1, 0b10, {}},
        {false, 1, 0b11, {{100, 101}}},
        {false, 33, 0xFFFFFFFF, {}},
        {true, 3, 0b101, {{100, 101}, {104, 105}}},
        {true, 4, 0b1010, {{102, 103}, {106, 107}}},
        {true, 2, 0b110, {{102, 103}}},
        {true, 2, 0b100, {}},
        {true, 1, 0b1, {{100, 101}}},
        {true, 31, 0x80000000, {}},
        {true, 4, 0, {}},
    };
    // Enough for the largest case, 33 channels of two frames, which spans 66 elements.
    const auto src = Source(70);
    for (const auto& c : cases) {
        Outputs out(2, 2);
        std::vector<void*> erased(out.ptrs.begin(), out.ptrs.end());
        const bool ok = c.planar
                            ? dsp::ConvertScatterPlanarChannelsSel(erased.data(), 32, false, src.data(), 32,
                                                                   false, 2, c.channels, c.mask)
                            : dsp::ConvertScatterInterleavedChannelsSel(erased.data(), 32, false, src.data(),
                                                                        32, false, 2, c.channels, c.mask);
        // Selecting no channel still counts as success; only the formats decide the result here.
        EXPECT_TRUE(ok);
        for (std::size_t k = 0; k < out.runs.size(); ++k) {
            const auto expected = k < c.expected.size() ? c.expected[k] : std::vector<int>(2, kNotScattered);
            EXPECT_EQ(out.runs[k], expected)
                << c.planar << " " << c.channels << " " << c.mask << " dst " << k;
        }
    }
}

TEST(Scatter, SelAt32ChannelsTakesChannel31)
{
    // 32 is the largest channel count for which a mask selects anything in these tests. Bits 0 and
    // 31 fill the first two destinations; frame 1 of channel 31 is element 32 + 31 = 63
    // interleaved, and its plane starts at 31 * 2 = 62.
    const auto src = Source(64);
    Outputs interleaved(2, 2);
    dsp::ConvertScatterInterleavedChannelsSel(interleaved.ptrs.data(), src.data(), 2, 32, 0x80000001);
    EXPECT_EQ(interleaved.runs[0], Values({100, 132}));
    EXPECT_EQ(interleaved.runs[1], Values({131, 163}));
    Outputs planar(2, 2);
    dsp::ConvertScatterPlanarChannelsSel(planar.ptrs.data(), src.data(), 2, 32, 0x80000001);
    EXPECT_EQ(planar.runs[0], Values({100, 101}));
    EXPECT_EQ(planar.runs[1], Values({162, 163}));
}

// NaN into short and unsigned char depends on the path: strided interleaved reads give silence,
// contiguous runs the minimum. Out-of-range values saturate alike everywhere.
TEST(Scatter, NanAndOverrangeByPath)
{
    const double nan = std::nan("");
    // Read as two interleaved channels, channel 0 is all NaN and channel 1 all out of range. Read
    // as two planes of one frame, the first two elements play the same parts.
    const double src[4] = {nan, 100000.0, nan, 100000.0};
    short s[2][2] = {};
    unsigned char u[2][2] = {};
    short* sp[2] = {s[0], s[1]};
    unsigned char* up[2] = {u[0], u[1]};

    dsp::ConvertScatterInterleavedChannels(sp, 0, src, 0, 2, 2);
    dsp::ConvertScatterInterleavedChannels(up, 0, src, 0, 2, 2);
    EXPECT_EQ(s[0][0], 0);
    EXPECT_EQ(u[0][0], 128);
    EXPECT_EQ(s[1][0], 32767);
    EXPECT_EQ(u[1][0], 255);
    dsp::ConvertScatterInterleavedChannels(sp, 0, src, 0, 1, 1);  // one channel reads with stride 1
    EXPECT_EQ(s[0][0], 0);
    // Mask 3 keeps both channels, so the reads stay strided and NaN still becomes silence.
    dsp::ConvertScatterInterleavedChannelsSel(sp, src, 2, 2, 3);
    EXPECT_EQ(s[0][0], 0);

    // With one channel the masked function takes the contiguous path, so the same NaN now becomes
    // the minimum of each type.
    dsp::ConvertScatterInterleavedChannelsSel(sp, src, 1, 1, 1);
    dsp::ConvertScatterInterleavedChannelsSel(up, src, 1, 1, 1);
    EXPECT_EQ(s[0][0], -32768);
    EXPECT_EQ(u[0][0], 0);

    // Planes are contiguous even at one frame each, so NaN gives the minimum here too.
    dsp::ConvertScatterPlanarChannels(sp, 0, src, 0, 1, 2);
    dsp::ConvertScatterPlanarChannels(up, 0, src, 0, 1, 2);
    EXPECT_EQ(s[0][0], -32768);
    EXPECT_EQ(u[0][0], 0);
    EXPECT_EQ(s[1][0], 32767);
    EXPECT_EQ(u[1][0], 255);
}

TEST(Scatter, FloatIntoShortDestinations)
{
    // Full scale is 32768: 0.5 becomes 16384, and -1.0 fits exactly as -32768.
    const float src[2] = {0.5f, -1.0f};
    short a[1] = {};
    short b[1] = {};
    void* dst[2] = {a, b};
    EXPECT_TRUE(dsp::ConvertScatterInterleavedChannels<float>(dst, 16, false, 0, src, 0, 1, 2));
    EXPECT_EQ(a[0], 16384);
    EXPECT_EQ(b[0], -32768);
}

TEST(Scatter, NullsAndUnsupportedPairsWriteNothing)
{
    // All calls share these runs, which are compared only at the end, so a write by any of them
    // would show.
    const auto src = Source(4);
    Outputs out(2, 2);
    std::vector<void*> erased(out.ptrs.begin(), out.ptrs.end());
    EXPECT_FALSE(
        dsp::ConvertScatterPlanarChannels(erased.data(), 32, false, 0, src.data(), 16, true, 0, 2, 2));
    EXPECT_FALSE(
        dsp::ConvertScatterPlanarChannels(erased.data(), 64, false, 0, src.data(), 32, false, 0, 2, 2));
    EXPECT_FALSE(
        dsp::ConvertScatterInterleavedChannelsSel(erased.data(), 32, false, src.data(), 24, true, 2, 2, 3));
    EXPECT_FALSE(
        dsp::ConvertScatterInterleavedChannels<int>(out.ptrs.data(), 0, src.data(), 12, false, 0, 2, 2));
    // With supported formats, a null pointer array, a null source or a frame count of zero is an
    // empty job: the call returns true and writes nothing.
    EXPECT_TRUE(
        dsp::ConvertScatterInterleavedChannels(nullptr, 32, false, 0, src.data(), 32, false, 0, 2, 2));
    EXPECT_TRUE(dsp::ConvertScatterPlanarChannels(erased.data(), 32, false, 0, nullptr, 32, false, 0, 2, 2));
    EXPECT_TRUE(
        dsp::ConvertScatterPlanarChannelsSel(erased.data(), 32, false, src.data(), 32, false, 0, 2, 3));
    EXPECT_EQ(out.runs[0], std::vector<int>(2, kNotScattered));
    EXPECT_EQ(out.runs[1], std::vector<int>(2, kNotScattered));
}

}  // namespace
