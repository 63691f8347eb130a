/*
 * Checks the masked channel copies in their four layout pairings, on small buffers with results
 * worked out by hand. The Sel routines pack the channels picked by a bit mask into a compact
 * destination, and the Ins routines spread a compact source over the picked channels of a wider
 * one. Most cases are rows of a table that RunExamples sends through one erased function pointer
 * type, comparing the whole destination so that skipped samples count as much as written ones. The
 * remaining tests call the typed forms as well, to pin down sample conversion and which check
 * decides the return value.
 */
#include "dsp/channels/channel_select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

// The sources built by IntIota count up from 0, so a negative marker can't be mistaken for a
// copied sample.
constexpr int u = -7;  // untouched

std::vector<int> IntIota(std::size_t count, int first = 0)
{
    std::vector<int> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

using Entry = bool (*)(void*, unsigned int, bool, const void*, unsigned long, unsigned int, unsigned int,
                       unsigned int, bool);

// The destination is allocated from the length of expected, not from ch, mask and frames, so
// expected has to cover every sample the routine may write. Rows that move nothing still list a
// few u entries, which gives a stray write something to change.
struct Example
{
    const char* family;
    // Arguments run destination, its bits and flag, source, frames, channels, mask, source bits
    // and flag. The pair 32 and false goes with int, 8 and false with unsigned char, 64 and true
    // with double.
    Entry entry;
    unsigned int ch;
    // Bit c picks channel c, so 5 picks channels 0 and 2. Bits at or above ch are ignored.
    unsigned int mask;
    std::size_t frames;
    std::vector<int> src;
    std::vector<int> expected;  // destination, starting from all untouched
};

void RunExamples(const std::vector<Example>& examples)
{
    for (const auto& e : examples) {
        std::vector<int> dst(e.expected.size(), u);
        // Both sides are 32-bit integers, so values arrive unchanged and only their positions are
        // under test. Rows with nothing to move must report success too.
        EXPECT_TRUE(e.entry(dst.data(), 32, false, e.src.data(), e.frames, e.ch, e.mask, 32, false))
            << e.family;
        EXPECT_EQ(dst, e.expected) << e.family << " ch=" << e.ch << " mask=" << e.mask
                                   << " frames=" << e.frames;
    }
}

TEST(ChannelSelect, WorkedExamplesOfEveryLayoutPair)
{
    // With four channels and mask 0xA, I->P sel reads frames 0 1 2 3, 4 5 6 7 and 8 9 10 11,
    // giving plane 1 5 9 for channel 1 and then 3 7 11 for channel 3. Mask 0x1A on three channels
    // has bits 1, 3 and 4 set, of which only bit 1 names a channel.
    RunExamples({
        // interleaved a0 b0 c0 a1 b1 c1 -> a0 c0 a1 c1, and back into the outer channels
        {"I->I sel", dsp::CopyConvertInterleavedChannelsSelByMask, 3, 5, 2, IntIota(6), {0, 2, 3, 5}},
        {"I->I ins", dsp::CopyConvertInterleavedChannelsInsByMask, 3, 5, 2, IntIota(4), {0, u, 1, 2, u, 3}},
        {"I->I sel", dsp::CopyConvertInterleavedChannelsSelByMask, 4, 0b1010, 2, IntIota(8), {1, 3, 5, 7}},
        {"I->I sel", dsp::CopyConvertInterleavedChannelsSelByMask, 2, 0b110, 2, IntIota(4), {1, 3}},
        {"I->I sel", dsp::CopyConvertInterleavedChannelsSelByMask, 3, 7, 2, IntIota(6), IntIota(6)},
        // planar, channels 1 and 3 of four, three frames
        {"P->P sel", dsp::CopyConvertPlanarChannelsSelByMask, 4, 0xA, 3, IntIota(12), {3, 4, 5, 9, 10, 11}},
        {"P->P ins",
         dsp::CopyConvertPlanarChannelsInsByMask,
         4,
         0xA,
         3,
         IntIota(6),
         {u, u, u, 0, 1, 2, u, u, u, 3, 4, 5}},
        {"P->P sel", dsp::CopyConvertPlanarChannelsSelByMask, 3, 0xFFFFFFFF, 2, IntIota(6), IntIota(6)},
        // interleaved s0 .. s11 (four channels) into planes of channels 1 and 3
        {"I->P sel",
         dsp::CopyConvertInterleavedChannelsToPlanarSelByMask,
         4,
         0xA,
         3,
         IntIota(12),
         {1, 5, 9, 3, 7, 11}},
        {"I->P ins",
         dsp::CopyConvertInterleavedChannelsToPlanarInsByMask,
         4,
         0xA,
         3,
         IntIota(6),
         {u, u, u, 0, 2, 4, u, u, u, 1, 3, 5}},
        {"I->P sel", dsp::CopyConvertInterleavedChannelsToPlanarSelByMask, 3, 0x1A, 2, IntIota(6), {1, 4}},
        {"I->P ins",
         dsp::CopyConvertInterleavedChannelsToPlanarInsByMask,
         3,
         0x1A,
         2,
         IntIota(2),
         {u, u, 0, 1, u, u}},
        // planes p0 .. p11 (four channels of three frames) into compact interleaved frames
        {"P->I sel",
         dsp::CopyConvertPlanarChannelsToInterleavedSelByMask,
         4,
         0xA,
         3,
         IntIota(12),
         {3, 9, 4, 10, 5, 11}},
        {"P->I ins",
         dsp::CopyConvertPlanarChannelsToInterleavedInsByMask,
         4,
         0xA,
         3,
         IntIota(6),
         {u, 0, u, 3, u, 1, u, 4, u, 2, u, 5}},
        {"P->I ins",
         dsp::CopyConvertPlanarChannelsToInterleavedInsByMask,
         3,
         0x1A,
         2,
         IntIota(2),
         {u, 0, u, u, 1, u}},
    });
}

// One table serves all four layouts because each row has a single channel, a single frame or
// nothing selected, and in those cases planar and interleaved order are the same.
TEST(ChannelSelect, MaskEdgesOfEveryFamily)
{
    const Entry sel[] = {dsp::CopyConvertInterleavedChannelsSelByMask,
                         dsp::CopyConvertPlanarChannelsSelByMask,
                         dsp::CopyConvertInterleavedChannelsToPlanarSelByMask,
                         dsp::CopyConvertPlanarChannelsToInterleavedSelByMask};
    const Entry ins[] = {dsp::CopyConvertInterleavedChannelsInsByMask,
                         dsp::CopyConvertPlanarChannelsInsByMask,
                         dsp::CopyConvertInterleavedChannelsToPlanarInsByMask,
                         dsp::CopyConvertPlanarChannelsToInterleavedInsByMask};
    for (const Entry e : sel) {
        // Counts of 0 and 33 channels copy nothing even with a full mask, yet succeed. At 32
        // channels bit 31 is still a real channel, while at 31 channels the same bit selects
        // nothing.
        RunExamples({
            {"sel", e, 1, 1, 3, IntIota(3), IntIota(3)},
            {"sel", e, 1, 0xFFFFFFFF, 3, IntIota(3), IntIota(3)},
            {"sel", e, 1, 2, 3, IntIota(3), {u, u, u}},
            {"sel", e, 2, 4, 3, IntIota(6), {u, u, u}},
            {"sel", e, 3, 8, 2, IntIota(6), {u, u}},
            {"sel", e, 33, 0xFFFFFFFF, 1, IntIota(33), {u, u}},
            {"sel", e, 0, 0xFFFFFFFF, 1, IntIota(1), {u}},
            {"sel", e, 4, 0, 1, IntIota(4), {u}},
            {"sel", e, 4, 0xF, 0, IntIota(4), {u}},
            {"sel", e, 31, 0x80000000, 1, IntIota(31), {u}},
            {"sel", e, 32, 0x80000001, 1, IntIota(32), {0, 31}},
            {"sel", e, 32, 0x80000000, 1, IntIota(32), {31}},
        });
    }
    for (const Entry e : ins) {
        std::vector<int> wide(32, u);
        // Mask 0x80000001 sends the two compact samples to channels 0 and 31, and the thirty
        // between them keep u.
        wide[0] = 0;
        wide[31] = 1;
        RunExamples({
            {"ins", e, 1, 3, 3, IntIota(3), IntIota(3)},
            {"ins", e, 1, 2, 3, IntIota(3), {u, u, u}},
            {"ins", e, 2, 4, 3, IntIota(3), {u, u, u, u, u, u}},
            {"ins", e, 33, 0xFFFFFFFF, 1, IntIota(33), std::vector<int>(33, u)},
            {"ins", e, 32, 0x80000001, 1, IntIota(2), wide},
            {"ins", e, 2, 3, 1, IntIota(2), IntIota(2)},
        });
    }
}

// Every path (one-channel run, whole buffer, channel loop) writes unsigned char as offset binary and
// converts NaN and out-of-range values by the contiguous rules.
TEST(ChannelSelect, ElementConversionOnEveryPath)
{
    // The byte is the high byte of the short with its top bit flipped: 0x1234 gives 0x12 + 0x80 =
    // 0x92, and 0 gives 128.
    const short s16[4] = {0, -32768, 32767, 0x1234};
    const unsigned char fromShort[4] = {128, 0, 255, 0x92};
    // 1.0 and 100000.0 both saturate at the top of the range, and NaN lands on the lowest value,
    // like -1.0e30.
    const double f64[4] = {1.0, 100000.0, -1.0e30, std::nan("")};
    const short fromDouble[4] = {32767, 32767, -32768, -32768};
    const unsigned char bytesFromDouble[4] = {255, 255, 0, 0};
    for (unsigned int ch = 1; ch <= 3; ++ch) {
        for (const unsigned int mask : {(1u << ch) - 1u, 1u}) {
            // Number of selected channels, which sizes the compact destinations. For ch 1 both
            // masks are 1 and both branches give 1.
            const unsigned int n = mask == 1u ? 1 : ch;
            // frame f of every channel (interleaved) and of every plane holds sample f
            std::vector<short> interleaved16;
            std::vector<double> interleaved64;
            std::vector<double> planar64;
            for (std::size_t f = 0; f < 4; ++f) {
                interleaved16.insert(interleaved16.end(), ch, s16[f]);
                interleaved64.insert(interleaved64.end(), ch, f64[f]);
            }
            for (unsigned int c = 0; c < ch; ++c) {
                planar64.insert(planar64.end(), f64, f64 + 4);
            }
            std::vector<unsigned char> a(4 * n);
            std::vector<short> b(4 * n);
            std::vector<unsigned char> c(4 * n);
            EXPECT_TRUE(dsp::CopyConvertInterleavedChannelsSelByMask(a.data(), 8, false, interleaved16.data(),
                                                                     4, ch, mask, 16, false));
            dsp::CopyConvertPlanarChannelsToInterleavedSelByMask(b.data(), planar64.data(), 4, ch, mask);
            dsp::CopyConvertInterleavedChannelsToPlanarSelByMask<double>(c.data(), 8, false,
                                                                         interleaved64.data(), 4, ch, mask);
            // Interleaved results find their frame with i / n and planar ones with i % 4. With n =
            // 2, index 5 is frame 2 in a and b but frame 1 in c.
            for (std::size_t i = 0; i < 4 * n; ++i) {
                EXPECT_EQ(a[i], fromShort[i / n]) << ch << " " << mask << " " << i;
                EXPECT_EQ(b[i], fromDouble[i / n]) << ch << " " << mask << " " << i;
                EXPECT_EQ(c[i], bytesFromDouble[i % 4]) << ch << " " << mask << " " << i;
            }
            std::vector<unsigned char> silence(4 * ch);
            const double zeros[12] = {};
            dsp::CopyConvertPlanarChannelsInsByMask<unsigned char>(silence.data(), zeros, 4, ch, mask, 64,
                                                                   true);
            // Both masks include channel 0, whose plane comes first, so this sample was written.
            // The vector starts out as 0, so 128 can only come from converting a zero.
            EXPECT_EQ(silence[0], 128);
        }
    }
}

TEST(ChannelSelect, PlanarDispatchersLookAtTheMaskBeforeTheType)
{
    int dst[4] = {u, u, u, u};
    const int src[4] = {1, 2, 3, 4};
    // nothing to move: success whatever the other side's type
    EXPECT_TRUE(dsp::CopyConvertPlanarChannelsSelByMask<int>(dst, src, 0, 2, 3, 24, true));
    EXPECT_TRUE(dsp::CopyConvertPlanarChannelsInsByMask<int>(dst, 64, false, src, 2, 2, 0));
    // Bit 2 lies beyond the two channels, so this mask counts as empty although it isn't zero.
    EXPECT_TRUE(dsp::CopyConvertPlanarChannelsSelByMask(dst, 32, false, src, 2, 2, 4, 64, false));
    // the entry checks the destination type first, and the other families the type first
    EXPECT_FALSE(dsp::CopyConvertPlanarChannelsSelByMask(dst, 16, true, src, 0, 2, 3, 32, false));
    // Zero frames don't help here: this family rejects the type before it sees that there is
    // nothing to move.
    EXPECT_FALSE(dsp::CopyConvertInterleavedChannelsToPlanarSelByMask<int>(dst, src, 0, 2, 3, 24, true));
    EXPECT_FALSE(dsp::CopyConvertPlanarChannelsToInterleavedInsByMask<int>(dst, src, 0, 2, 3, 64, false));
    // with something to move an unsupported type fails, partial mask or full
    EXPECT_FALSE(dsp::CopyConvertPlanarChannelsSelByMask<int>(dst, src, 2, 2, 1, 24, true));
    EXPECT_FALSE(dsp::CopyConvertPlanarChannelsSelByMask<int>(dst, src, 2, 2, 3, 64, false));
    EXPECT_EQ(dst[0], u);
    EXPECT_EQ(dst[3], u);
}

}  // namespace
