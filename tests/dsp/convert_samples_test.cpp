/*
 * Checks sample conversion between formats, both in place order and while changing between
 * interleaved and planar layout. The overloads name the sample types as template arguments, as a
 * bit count with a float flag, or as a mix of the two, and the tests call them in these different
 * forms. The bool-returning ones fail only for a format pair that names no sample type; a request
 * for zero samples succeeds and writes nothing. Other tests fix the results for NaN, out-of-range
 * values and run lengths, and compare integer to float conversion with sox.
 */
#include "dsp/convert/convert_samples.h"
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_test_util.h"
#include "dsp/sox_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace dsptest;

namespace {

// Source for the NaN test, which expects results that depend on the channel count.
const float kNanF = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(CopyConvertSamples, ConvertsExactlyFramesTimesChannels)
{
    const short src[7] = {1, 2, 3, 4, 5, 6, 7};
    short dst[7] = {0, 0, 0, 0, 0, 0, -9};
    // 3 frames of 2 channels are 6 samples; the seventh destination value, -9, is a guard that
    // must survive although the source has a seventh sample too.
    EXPECT_TRUE(dsp::CopyConvertSamples(dst, 16, false, src, 16, false, 3, 2));
    EXPECT_EQ(std::vector<short>(dst, dst + 7), (std::vector<short>{1, 2, 3, 4, 5, 6, -9}));
}

TEST(CopyConvertSamples, EmptyRequestsWriteNothingAndSucceed)
{
    float dst[2] = {5.0f, 5.0f};
    const int src[2] = {1, 2};
    // Either factor being zero makes the request empty. The calls cover the overloads with
    // run-time formats on both sides, on the source only and on the destination only, and then the
    // fully typed one.
    EXPECT_TRUE(dsp::CopyConvertSamples(dst, 32, true, src, 32, false, 0, 2));
    EXPECT_TRUE(dsp::CopyConvertSamples(dst, 32, true, src, 32, false, 2, 0));
    EXPECT_TRUE(dsp::CopyConvertSamples<float>(dst, src, 0, 2, 32, false));
    EXPECT_TRUE(dsp::CopyConvertSamples<int>(dst, 32, true, src, 2, 0));
    dsp::CopyConvertSamples(dst, src, 0);
    EXPECT_EQ(dst[0], 5.0f);
    EXPECT_EQ(dst[1], 5.0f);
}

TEST(CopyConvertSamples, RefusesPairsThatNameNoSampleType)
{
    const double src[4] = {0.5, 0.5, 0.5, 0.5};
    for (const Format bad : kBadFormats) {
        for (const Format good : kAllFormats) {
            // The buffer is filled with a known byte so that even a partial write before the
            // refusal would show. The invalid format is tried on each side in turn, then through
            // the overloads that take just one format at run time.
            std::array<unsigned char, 64> dst{};
            dst.fill(0xAB);
            const auto untouched = dst;
            EXPECT_FALSE(dsp::CopyConvertSamples(dst.data(), bad.bits, bad.isFloat, src, good.bits,
                                                 good.isFloat, 2, 2));
            EXPECT_FALSE(dsp::CopyConvertSamples(dst.data(), good.bits, good.isFloat, src, bad.bits,
                                                 bad.isFloat, 2, 2));
            EXPECT_FALSE(dsp::CopyConvertSamples<double>(dst.data(), bad.bits, bad.isFloat, src, 2, 2));
            EXPECT_FALSE(dsp::CopyConvertSamples<short>(reinterpret_cast<short*>(dst.data()), src, 2, 2,
                                                        bad.bits, bad.isFloat));
            EXPECT_EQ(dst, untouched) << Name(bad) << " " << Name(good);
        }
    }
}

TEST(CopyConvertSamples, SameTypeKeepsEveryByte)
{
    std::uint32_t bits[4] = {0x7FC01234u, 0x80000000u, 0xFFBFFFFFu, 0x7F800001u};  // NaN payloads and -0
    float src[4], dst[4];
    std::memcpy(src, bits, sizeof(src));
    EXPECT_TRUE(dsp::CopyConvertSamples<float>(dst, src, 4, 1, 32, true));
    // The bytes are compared because values can't settle this: a NaN never equals itself and -0.0
    // equals 0.0. Copying through floating-point arithmetic could also set the quiet bit of a
    // signalling NaN such as 0x7F800001.
    EXPECT_EQ(std::memcmp(dst, bits, sizeof(dst)), 0);
    double dsrc[2] = {-0.0, std::numeric_limits<double>::signaling_NaN()}, ddst[2];
    EXPECT_TRUE(dsp::CopyConvertSamples<double>(ddst, 64, true, dsrc, 2, 1));
    EXPECT_EQ(std::memcmp(ddst, dsrc, sizeof(ddst)), 0);
}

// The loops take several samples per step; each sample must still come out as it would alone.
TEST(CopyConvertSamples, EveryRunLengthMatchesOneSampleAtATime)
{
    // A fixed seed starts the generator in the same state on each run, so a failing count can be
    // reproduced.
    std::mt19937 rng(11);
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        // Lengths 1 to 40 exercise runs shorter than a step of the loop, whole steps and the
        // remainders after them.
        for (unsigned long count = 1; count <= 40; ++count) {
            const Bytes src = RandomSamples(FormatOf<S>(), count, rng);
            Bytes run(count * sizeof(D)), single(count * sizeof(D));
            dsp::CopyConvertSamples(reinterpret_cast<D*>(run.data()), reinterpret_cast<const S*>(src.data()),
                                    count);
            for (unsigned long i = 0; i < count; ++i) {
                // The reference result converts each sample in a call of its own with a count of
                // 1, which can't take several samples at once.
                dsp::CopyConvertSamples<D, S>(reinterpret_cast<D*>(single.data()) + i,
                                              reinterpret_cast<const S*>(src.data()) + i, 1);
            }
            // A failed assertion leaves only this lambda call, so the remaining type pairs still
            // run.
            ASSERT_TRUE(run == single)
                << Name(FormatOf<D>()) << "<-" << Name(FormatOf<S>()) << " count " << count;
        }
    });
}

TEST(LayoutConversion, DeinterleavesAndInterleavesChannelByChannel)
{
    const short interleaved[6] = {10, 20, 11, 21, 12, 22};  // L0 R0 L1 R1 L2 R2
    const short planar[6] = {10, 11, 12, 20, 21, 22};
    short out[6] = {};
    // Planar index c * 3 + f takes interleaved index f * 2 + c: out[4] is channel 1, frame 1, and
    // comes from interleaved[3] = 21. The second conversion reverses this and overwrites the same
    // buffer.
    EXPECT_TRUE(dsp::CopyConvertInterleavedToPlanar(out, 16, false, interleaved, 3, 2, 16, false));
    EXPECT_EQ(std::vector<short>(out, out + 6), std::vector<short>(planar, planar + 6));
    EXPECT_TRUE(dsp::CopyConvertPlanarToInterleaved(out, 16, false, planar, 3, 2, 16, false));
    EXPECT_EQ(std::vector<short>(out, out + 6), std::vector<short>(interleaved, interleaved + 6));

    // one frame of three channels: the planes are the samples in channel order
    const float frame[3] = {0.25f, -0.5f, 0.75f};
    short three[3] = {};
    dsp::CopyConvertInterleavedToPlanar(three, frame, 1, 3);
    // Full scale is 32768, so 0.25 gives 8192, -0.5 gives -16384 and 0.75 gives 24576.
    EXPECT_EQ(std::vector<short>(three, three + 3), (std::vector<short>{8192, -16384, 24576}));
}

TEST(LayoutConversion, NanBecomesSilenceOnlyWithSeveralChannels)
{
    const float nan2[2] = {kNanF, kNanF};
    // Expected values are in the units of the destination format. Only the 16-bit and unsigned
    // 8-bit results depend on the channel count; 32-bit gives its lowest value and 24-bit gives 0
    // either way.
    const struct
    {
        Format d;
        double oneChannel, twoChannels;
    } cases[] = {{kS16, -32768, 0}, {kU8, 0, 128}, {kS32, -2147483648.0, -2147483648.0}, {kS24, 0, 0}};
    for (const auto& c : cases) {
        for (const bool toPlanar : {true, false}) {
            Bytes one(2 * SizeOf(c.d)), two(2 * SizeOf(c.d));
            using Entry =
                bool (*)(void*, unsigned, bool, const void*, unsigned long, unsigned, unsigned, bool);
            // Both function names are overloaded, so the Entry type is what selects the overload
            // with run-time formats on both sides.
            const Entry convert = toPlanar ? Entry{dsp::CopyConvertInterleavedToPlanar}
                                           : Entry{dsp::CopyConvertPlanarToInterleaved};
            // The same two NaNs are read as 2 frames of 1 channel, then as 1 frame of 2 channels,
            // so the channel count is all that differs between the two buffers.
            EXPECT_TRUE(convert(one.data(), c.d.bits, c.d.isFloat, nan2, 2, 1, 32, true));
            EXPECT_TRUE(convert(two.data(), c.d.bits, c.d.isFloat, nan2, 1, 2, 32, true));
            EXPECT_EQ(Decode(c.d, one.data()), c.oneChannel) << Name(c.d);
            EXPECT_EQ(Decode(c.d, two.data()), c.twoChannels) << Name(c.d);
        }
    }
}

TEST(LayoutConversion, HugeValuesSaturateWithAnyChannelCount)
{
    for (const unsigned ch : {1u, 2u, 3u}) {
        const double src[3] = {1.0e8, -1.0e8, 70000.0};
        short s[3];
        unsigned char u[3];
        // With a single frame both layouts have the same order, so s[i] and u[i] both come from
        // src[i].
        dsp::CopyConvertInterleavedToPlanar(s, src, 1, ch);
        dsp::CopyConvertPlanarToInterleaved(u, src, 1, ch);
        EXPECT_EQ(s[0], 32767);
        EXPECT_EQ(u[0], 255);
        // One channel writes only element 0; the rest of the arrays is uninitialized and must not
        // be read.
        if (ch > 1) {
            EXPECT_EQ(s[1], -32768);
            EXPECT_EQ(u[1], 0);
        }
    }
}

TEST(LayoutConversion, RefusesPairsThatNameNoSampleType)
{
    const short src[4] = {1, 2, 3, 4};
    for (const Format bad : kBadFormats) {
        short dst[4] = {7, 7, 7, 7};
        // Both directions are tried with the invalid format as source and as destination, and the
        // 7s must remain after all five refusals.
        EXPECT_FALSE(dsp::CopyConvertInterleavedToPlanar(dst, 16, false, src, 2, 2, bad.bits, bad.isFloat));
        EXPECT_FALSE(dsp::CopyConvertInterleavedToPlanar(dst, bad.bits, bad.isFloat, src, 2, 2, 16, false));
        EXPECT_FALSE(dsp::CopyConvertPlanarToInterleaved(dst, 16, false, src, 2, 2, bad.bits, bad.isFloat));
        EXPECT_FALSE(dsp::CopyConvertPlanarToInterleaved<short>(dst, src, 2, 2, bad.bits, bad.isFloat));
        EXPECT_FALSE(dsp::CopyConvertPlanarToInterleaved<short>(dst, bad.bits, bad.isFloat, src, 2, 2));
        EXPECT_EQ(std::vector<short>(dst, dst + 4), (std::vector<short>{7, 7, 7, 7}));
    }
    short dst[1] = {7};
    // Zero frames with valid formats returns true, which separates an empty request from a refused
    // one.
    EXPECT_TRUE(dsp::CopyConvertInterleavedToPlanar(dst, 16, false, src, 0, 2, 16, false));
    EXPECT_EQ(dst[0], 7);
}

// sox reads every integer encoding into 32-bit left-aligned fixed point and writes floats from there, so
// its floats are exact for 8, 16 and 24 bits and for 32-bit values of at most 24 significant bits; ours
// must carry the same bits.
TEST(CopyConvertSamples, IntegersToFloatMatchSoxBitForBit)
{
    ASSERT_TRUE(HasSox()) << "sox is needed: run scripts/install-deps";
    const struct
    {
        Format format;
        const char* encoding;
    } cases[] = {
        {kU8, "-e unsigned-integer -b 8"},
        {kS16, "-e signed-integer -b 16"},
        {kS24, "-e signed-integer -b 24"},
        {kS32, "-e signed-integer -b 32"},
    };
    std::mt19937 rng(12);
    for (const auto& c : cases) {
        const std::size_t size = SizeOf(c.format);
        // 4099 is 4096 + 3, so a loop that takes a power of two of samples per step, from 4 up to
        // 4096, is left with a remainder.
        const std::size_t count = 4099;
        Bytes src = RandomSamples(c.format, count, rng);
        // the ends of the range and the values around zero, then random samples
        const double edges[] = {-std::ldexp(1.0, int(c.format.bits) - 1),
                                std::ldexp(1.0, int(c.format.bits) - 1) - 1, 0.0, -1.0, 1.0};
        for (std::size_t i = 0; i < std::size(edges); ++i) {
            // Unsigned bytes are stored with 128 added, so the edges -128, 127, 0, -1 and 1 become
            // 0, 255, 128, 127 and 129.
            const Bytes e = Encode(c.format, c.format.bits == 8 ? edges[i] + 128 : edges[i]);
            std::copy(e.begin(), e.end(), src.begin() + static_cast<std::ptrdiff_t>(i * size));
        }
        if (c.format.bits == 32) {
            // Clearing the first byte, the lowest in little-endian order, leaves values a float
            // can hold without rounding. This changes the edges as well: 0x7FFFFFFF becomes
            // 0x7FFFFF00 and -1 becomes -256.
            for (std::size_t i = 0; i < count; ++i) {
                src[i * size] = 0;  // 24 significant bits at most
            }
        }
        const auto sox = RunSoxRaw(src, "-t raw -r 48000 -c 1 " + std::string(c.encoding),
                                   "-t raw -e floating-point -b 32");
        ASSERT_TRUE(sox.has_value()) << Name(c.format);
        Bytes ours(count * sizeof(float));
        ASSERT_TRUE(
            dsp::CopyConvertSamples(ours.data(), 32, true, src.data(), c.format.bits, false, count, 1));
        // Bytes are compared, so a difference of one unit in the last place of any float fails.
        EXPECT_TRUE(ours == *sox) << Name(c.format);
    }
}
