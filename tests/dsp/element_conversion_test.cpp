/*
 * Checks the conversion of a single sample between the supported formats, both against fixed
 * tables and against an independent calculation. Samples travel as raw bytes: Encode builds the
 * input, ConvertElement runs the library code for a format pair chosen at run time, and ExpectSame
 * compares the bytes that come out. ReferenceConversion supplies the expected bytes for the
 * exhaustive test, so a change to a conversion rule has to be made there as well as in the tables.
 * Contiguous and strided conversion differ in what NaN becomes in 8-bit and 16-bit integers.
 */
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_test_util.h"
#include "dsp/sample_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace dsptest;

namespace {

// Turns run-time formats into template arguments by nesting two visits, destination outside and
// source inside. An unsupported format on either side yields the empty Bytes fallback. The input
// must hold at least one whole source sample.
Bytes ConvertElement(Format d, Format s, const Bytes& in, dsp::NanRule rule)
{
    return dsp::VisitSampleType(d.bits, d.isFloat, Bytes{}, [&](auto dt) {
        using D = typename decltype(dt)::type;
        return dsp::VisitSampleType(s.bits, s.isFloat, Bytes{}, [&](auto st) {
            using S = typename decltype(st)::type;
            S x;
            // Copying through memcpy avoids any alignment or aliasing demand on the byte vector.
            std::memcpy(&x, in.data(), sizeof(S));
            const D y = rule == dsp::NanRule::Contiguous ? dsp::ConvertSample<D, S>(x)
                                                         : dsp::ConvertSampleStrided<D, S>(x);
            Bytes out(sizeof(D));
            std::memcpy(out.data(), &y, sizeof(D));
            return out;
        });
    });
}

// The rules written out directly with wide arithmetic, as an oracle for every pair.
Bytes ReferenceConversion(Format d, Format s, const Bytes& in, dsp::NanRule rule)
{
    // Equal formats pass the bytes through before any decoding, so NaN bit patterns and negative
    // zero are kept exactly.
    if (d.bits == s.bits && d.isFloat == s.isFloat) {
        return in;
    }
    const double v = Decode(s, in.data());
    if (!s.isFloat && !d.isFloat) {
        // Bytes are stored with silence at 128, so they are shifted to a signed value first and
        // shifted back once the scaling is done.
        const long long k = static_cast<long long>(s.bits == 8 ? v - 128 : v);
        // The casts to int let a narrowing conversion produce a negative shift.
        const int shift = static_cast<int>(d.bits) - static_cast<int>(s.bits);
        // Widening multiplies instead of shifting left, which is undefined for negative values
        // before C++20. Narrowing shifts right and so rounds down: 16-bit -1 becomes -1 >> 8 = -1,
        // stored as byte 127. Widening byte 200 to 16 bits gives 72 * 256 = 18432.
        long long r = shift >= 0 ? k * (1LL << shift) : (k >> -shift);
        if (d.bits == 8) {
            r += 128;
        }
        return Encode(d, static_cast<double>(r));
    }
    if (!s.isFloat) {
        // Full scale is 2^(bits-1), so the minimum maps to exactly -1.0 while the maximum stays
        // just below 1.0: byte 255 gives 127 / 128 = 0.9921875.
        const double k = s.bits == 8 ? v - 128 : v;
        return Encode(d, std::ldexp(k, -static_cast<int>(s.bits - 1)));
    }
    if (d.isFloat) {
        return Encode(d, v);
    }
    // Scaling happens in double for float sources too. For 16 bits, 1.0 becomes 32768, one above
    // the maximum, and is clamped to 32767.
    const double t = v * std::ldexp(1.0, static_cast<int>(d.bits - 1));
    const double max = std::ldexp(1.0, static_cast<int>(d.bits - 1)) - 1;
    const double min = -max - 1;
    double r;
    // NaN has to be tested first, because both range comparisons are false for it and it would
    // otherwise reach trunc.
    if (std::isnan(t)) {
        // The result is still signed at this point, so for bytes the minimum ends up as 0 and zero
        // ends up as 128. The 32-bit and 24-bit results ignore the rule.
        r = d.bits == 32 ? min : d.bits == 24 ? 0 : rule == dsp::NanRule::Strided ? 0 : min;
    } else if (t > max) {
        r = max;
    } else if (t < min) {
        r = min;
    } else {
        // Truncation goes toward zero, unlike the rounding down used between integers: 0.3f into a
        // byte is 38.4, then 38, then 166.
        r = std::trunc(t);
    }
    return Encode(d, d.bits == 8 ? r + 128 : r);
}

// A NaN result only has to be some NaN, since its payload bits are not fixed. Everything else is
// compared byte for byte, which also tells 0.0 from -0.0.
void ExpectSame(Format d, const Bytes& got, const Bytes& want, const std::string& what)
{
    if (d.isFloat && std::isnan(Decode(d, want.data()))) {
        EXPECT_TRUE(std::isnan(Decode(d, got.data()))) << what;
    } else {
        EXPECT_EQ(got, want) << what << " got " << Decode(d, got.data()) << " want "
                             << Decode(d, want.data());
    }
}

std::vector<double> BoundaryValues(Format s)
{
    if (s.isFloat) {
        // The neighbours of 1.0 and -1.0 straddle the clamping limits, taken at double precision
        // and, around 1.0, at float precision as well. The very large and very small values also
        // test narrowing to float, where 1.0e300 overflows and 1.0e-40 is subnormal.
        return {1.0,
                -1.0,
                0.0,
                -0.0,
                0.5,
                -0.5,
                NAN,
                std::nextafter(1.0, 0.0),
                std::nextafter(-1.0, 0.0),
                std::nextafter(1.0, 2.0),
                std::nextafter(-1.0, -2.0),
                static_cast<double>(std::nextafter(1.0f, 0.0f)),
                static_cast<double>(std::nextafter(1.0f, 2.0f)),
                0.99999,
                -0.00001,
                100000.0,
                -1.0e30,
                1.0e8,
                -1.0e8,
                1.0e300,
                INFINITY,
                -INFINITY,
                1.0 / 65536,
                -3.0 / 65536,
                1.0e-40};
    }
    const double max = std::ldexp(1.0, static_cast<int>(s.bits - 1)) - 1;
    const double min = -max - 1;
    // Bytes use their stored unsigned values, so the signed limits above do not apply to them;
    // 127, 128 and 129 surround silence.
    if (s.bits == 8) {
        return {0, 1, 64, 127, 128, 129, 200, 254, 255};
    }
    return {min, min + 1, -256, -255, -1, 0, 1, 255, 256, 0x1234, max - 1, max};
}

}  // namespace

TEST(ElementConversion, Sample24PacksThreeLittleEndianBytes)
{
    // The third byte carries the sign: 00 00 80 is -8388608, while FF FF 7F is the largest value.
    // Each row is checked in both directions.
    const struct
    {
        unsigned char b0, b1, b2;
        int value;
    } cases[] = {{0xFF, 0xFF, 0x7F, 8388607},
                 {0x00, 0x00, 0x80, -8388608},
                 {0xFF, 0xFF, 0xFF, -1},
                 {0x00, 0x00, 0x00, 0},
                 {0x56, 0x34, 0x12, 0x123456}};
    for (const auto& c : cases) {
        const dsp::Sample24 s{{c.b0, c.b1, c.b2}};
        EXPECT_EQ(s.ToInt(), c.value);
        EXPECT_EQ(dsp::Sample24::FromInt(c.value), s);
    }
    // No padding between elements is allowed, because packed 24-bit buffers are addressed as
    // arrays of this type.
    dsp::Sample24 arr[2];
    EXPECT_EQ(sizeof(arr), 6u);
}

TEST(ElementConversion, SelectsTypesByBitsAndIsFloat)
{
    using dsp::SampleFormat;
    EXPECT_EQ(dsp::GetSampleFormat(8, false), SampleFormat::UInt8);
    EXPECT_EQ(dsp::GetSampleFormat(16, false), SampleFormat::Int16);
    EXPECT_EQ(dsp::GetSampleFormat(24, false), SampleFormat::Int24);
    EXPECT_EQ(dsp::GetSampleFormat(32, false), SampleFormat::Int32);
    EXPECT_EQ(dsp::GetSampleFormat(32, true), SampleFormat::Float32);
    EXPECT_EQ(dsp::GetSampleFormat(64, true), SampleFormat::Float64);
    for (const Format f : kBadFormats) {
        EXPECT_FALSE(dsp::IsSupportedSampleFormat(f.bits, f.isFloat)) << Name(f);
        // The visitor would return 1, so getting -1 proves that it was not called for a bad
        // format.
        EXPECT_EQ(dsp::VisitSampleType(f.bits, f.isFloat, -1, [](auto) { return 1; }), -1);
    }
    // bits is one whole value: 32 plus a high bit is not 32
    EXPECT_FALSE(dsp::IsSupportedSampleFormat(32u + (1u << 31), false));
    ForEachSampleType([](auto t) {
        using T = typename decltype(t)::type;
        const Format f = FormatOf<T>();
        // Visiting with the format derived from T must lead back to T; the false fallback makes an
        // unrecognised format fail too.
        EXPECT_TRUE(dsp::VisitSampleType(
            f.bits, f.isFloat, false, [](auto u) { return std::is_same_v<typename decltype(u)::type, T>; }));
    });
    EXPECT_EQ(dsp::SampleSilence<unsigned char>(), 128);
    EXPECT_EQ(dsp::SampleSilence<short>(), 0);
}

TEST(ElementConversion, GivesTheDocumentedValues)
{
    const double kNan = NAN;
    // Inputs are in source units and expected values in destination units, so byte entries are the
    // stored 0 to 255. For example, 32-bit 65535 narrows to 24 bits as 65535 >> 8 = 255, and to 16
    // bits as 0.
    const struct
    {
        Format s;
        double in;
        Format d;
        double want;
    } cases[] = {
        // floating point to integer saturates at +1.0 and truncates toward zero
        {kF64, 1.0, kS32, 2147483647},
        {kF64, 1.0, kS24, 8388607},
        {kF64, 1.0, kS16, 32767},
        {kF64, 1.0, kU8, 255},
        {kF32, 1.0, kS32, 2147483647},
        {kF32, 1.0, kS24, 8388607},
        {kF32, 1.0, kS16, 32767},
        {kF32, 1.0, kU8, 255},
        {kF64, -1.0, kS32, -2147483648.0},
        {kF64, -1.0, kS24, -8388608},
        {kF64, -1.0, kS16, -32768},
        {kF64, -1.0, kU8, 0},
        {kF32, -1.0, kS32, -2147483648.0},
        {kF64, 0.0, kU8, 128},
        {kF64, 0.0, kS16, 0},
        {kF64, 0.5, kS16, 16384},
        {kF64, 0.5, kU8, 192},
        {kF64, 0.99999, kS16, 32767},
        {kF64, -0.00001, kS16, 0},
        {kF64, -0.00002, kS16, 0},
        {kF64, 100000.0, kS16, 32767},
        {kF64, 100000.0, kU8, 255},
        {kF64, -1.0e30, kS16, -32768},
        {kF64, -1.0e30, kU8, 0},
        {kF64, 1.5, kS16, 32767},
        {kF64, 1.0e10, kS16, 32767},
        {kF64, -1.5, kS16, -32768},
        {kF64, -1.0e10, kS16, -32768},
        {kF64, INFINITY, kS32, 2147483647},
        {kF64, INFINITY, kS24, 8388607},
        {kF64, INFINITY, kS16, 32767},
        {kF64, INFINITY, kU8, 255},
        {kF64, -INFINITY, kS16, -32768},
        {kF32, INFINITY, kS32, 2147483647},
        {kF32, -INFINITY, kS32, -2147483648.0},
        {kF32, 0.3, kU8, 166},
        {kF64, kNan, kS32, -2147483648.0},
        {kF64, kNan, kS24, 0},
        {kF64, kNan, kS16, -32768},
        {kF64, kNan, kU8, 0},
        {kF32, kNan, kS32, -2147483648.0},
        {kF32, kNan, kS16, -32768},
        {kF64, kNan, kF32, kNan},
        {kF64, 1.0e300, kF32, INFINITY},
        {kF64, -1.0e300, kF32, -INFINITY},
        // integer to floating point
        {kS32, 2147483647, kF32, 1.0},
        {kS32, 2147483647, kF64, 0.9999999995343387},
        {kS32, -2147483648.0, kF32, -1.0},
        {kS32, -2147483648.0, kF64, -1.0},
        {kU8, 0, kF64, -1.0},
        {kU8, 128, kF64, 0.0},
        {kU8, 255, kF64, 0.9921875},
        {kU8, 255, kF32, 0.9921875},
        {kS16, -32768, kF64, -1.0},
        {kS16, 32767, kF64, 0.999969482421875},
        {kS24, -8388608, kF64, -1.0},
        {kS24, 8388607, kF64, 8388607.0 / 8388608.0},
        // integer to integer: left-aligned fractions, narrowing floors
        {kS16, -1, kU8, 127},
        {kS24, -1, kS16, -1},
        {kS24, -1, kS32, -256},
        {kS24, -1, kU8, 127},
        {kS32, 65535, kS16, 0},
        {kS32, 65535, kS24, 255},
        {kU8, 200, kS16, 18432},
        {kU8, 200, kS24, 0x480000},
        {kU8, 0, kS32, -2147483648.0},
        {kU8, 0, kS24, -8388608},
        {kS16, -32768, kS32, -2147483648.0},
        {kS16, 0x1234, kS24, 0x123400},
        {kS16, 0x1234, kS32, 0x12340000},
        {kS32, 2147483647, kS24, 8388607},
        {kS32, 2147483647, kS16, 32767},
        {kS32, -1, kS16, -1},
        {kU8, 0, kS16, -32768},
        {kU8, 255, kS16, 32512},
    };
    for (const auto& c : cases) {
        const std::string what = Name(c.s) + " " + std::to_string(c.in) + " -> " + Name(c.d);
        ExpectSame(c.d, ConvertElement(c.d, c.s, Encode(c.s, c.in), dsp::NanRule::Contiguous),
                   Encode(c.d, c.want), what);
    }
}

TEST(ElementConversion, StridedRuleTurnsNanIntoSilenceForShortAndByte)
{
    // Only the 16-bit and 8-bit rows differ from the contiguous table, which gives -32768 and 0
    // there. The 32-bit minimum and the 24-bit zero are shared by both rules.
    const struct
    {
        Format d;
        double want;
    } cases[] = {{kS32, -2147483648.0}, {kS24, 0}, {kS16, 0}, {kU8, 128}};
    for (const Format s : {kF32, kF64}) {
        for (const auto& c : cases) {
            EXPECT_EQ(ConvertElement(c.d, s, Encode(s, NAN), dsp::NanRule::Strided), Encode(c.d, c.want))
                << Name(s) << " -> " << Name(c.d);
        }
    }
}

TEST(ElementConversion, EveryPairFollowsTheRulesAtBoundaries)
{
    // The fixed seed keeps the random inputs repeatable from run to run.
    std::mt19937 rng(7);
    for (const Format s : kAllFormats) {
        std::vector<Bytes> inputs;
        for (double v : BoundaryValues(s)) {
            inputs.push_back(Encode(s, v));
        }
        const Bytes random = RandomSamples(s, 200, rng);
        for (std::size_t i = 0; i < 200; ++i) {
            // Cuts the packed random buffer into separate samples of one source width each.
            inputs.emplace_back(random.begin() + i * SizeOf(s), random.begin() + (i + 1) * SizeOf(s));
        }
        for (const Format d : kAllFormats) {
            // Both rules run for each pair, so a NaN rule leaking into ordinary values would show
            // up as well.
            for (const auto rule : {dsp::NanRule::Contiguous, dsp::NanRule::Strided}) {
                for (const Bytes& in : inputs) {
                    const std::string what =
                        Name(s) + " " + std::to_string(Decode(s, in.data())) + " -> " + Name(d);
                    ExpectSame(d, ConvertElement(d, s, in, rule), ReferenceConversion(d, s, in, rule), what);
                }
            }
        }
    }
}
