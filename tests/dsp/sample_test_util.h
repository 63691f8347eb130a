// tests/dsp/sample_test_util.h
#pragma once

#include "dsp/sample_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace dsptest {

using Bytes = std::vector<std::uint8_t>;

struct Format
{
    unsigned bits;
    bool isFloat;
};

inline constexpr Format kU8{8, false};
inline constexpr Format kS16{16, false};
inline constexpr Format kS24{24, false};
inline constexpr Format kS32{32, false};
inline constexpr Format kF32{32, true};
inline constexpr Format kF64{64, true};
inline constexpr Format kAllFormats[] = {kU8, kS16, kS24, kS32, kF32, kF64};
// Pairs that name no sample type.
inline constexpr Format kBadFormats[] = {{64, false}, {16, true},  {24, true},
                                         {8, true},   {12, false}, {0, false}};

inline std::size_t SizeOf(Format f)
{
    return f.isFloat ? f.bits / 8 : (f.bits + 7) / 8;
}

inline std::string Name(Format f)
{
    return (f.isFloat ? "f" : "i") + std::to_string(f.bits);
}

template <class F> void ForEachSampleType(F&& f)
{
    f(std::type_identity<unsigned char>{});
    f(std::type_identity<short>{});
    f(std::type_identity<dsp::Sample24>{});
    f(std::type_identity<int>{});
    f(std::type_identity<float>{});
    f(std::type_identity<double>{});
}

// Calls f(dstTag, srcTag) for all 36 pairs.
template <class F> void ForEachTypePair(F&& f)
{
    ForEachSampleType([&](auto d) { ForEachSampleType([&](auto s) { f(d, s); }); });
}

template <class T> constexpr Format FormatOf()
{
    return Format{dsp::SampleBits<T>, dsp::SampleIsFloat<T>};
}

// The bytes of one sample of format f holding v: the integer value for integer types (the byte
// value for 8-bit), the value itself for floating point.
inline Bytes Encode(Format f, double v)
{
    Bytes b(SizeOf(f));
    if (f.isFloat && f.bits == 32) {
        const float x = static_cast<float>(v);
        std::memcpy(b.data(), &x, 4);
    } else if (f.isFloat) {
        std::memcpy(b.data(), &v, 8);
    } else {
        const auto x = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(x >> (8 * i));
        }
    }
    return b;
}

// Inverse of Encode for one sample at p.
inline double Decode(Format f, const std::uint8_t* p)
{
    if (f.isFloat && f.bits == 32) {
        float x;
        std::memcpy(&x, p, 4);
        return x;
    }
    if (f.isFloat) {
        double x;
        std::memcpy(&x, p, 8);
        return x;
    }
    if (f.bits == 8) {
        return p[0];
    }
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < SizeOf(f); ++i) {
        x |= std::uint32_t{p[i]} << (8 * i);
    }
    const unsigned shift = 32 - f.bits;
    return static_cast<int>(x << shift) >> shift;
}

// first, first + 1, ... : samples that show where each one went.
inline std::vector<short> Iota(std::size_t n, short first = 0)
{
    std::vector<short> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Random bytes; for floating-point formats mostly values around full scale with some specials.
inline Bytes RandomSamples(Format f, std::size_t count, std::mt19937& rng)
{
    Bytes b(count * SizeOf(f));
    std::uniform_int_distribution<int> byte(0, 255);
    // four bytes from every draw: long buffers stay cheap
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t word = rng();
        for (std::size_t k = 0; k < 4 && i + k < b.size(); ++k) {
            b[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    if (f.isFloat) {
        std::uniform_real_distribution<double> val(-1.5, 1.5);
        const double specials[] = {NAN, INFINITY, -INFINITY, 1.0, -1.0, 0.0, -0.0, 1e30, -1e30};
        for (std::size_t i = 0; i < count; ++i) {
            const int pick = byte(rng);
            double v = pick < 16 ? specials[pick % 9] : val(rng);
            if (pick >= 16 && pick < 24) {
                // keep the random bit pattern: payload NaNs, huge and tiny values
                continue;
            }
            const Bytes e = Encode(f, v);
            std::memcpy(b.data() + i * SizeOf(f), e.data(), e.size());
        }
    }
    return b;
}

}  // namespace dsptest

namespace dsptest {

// The four levels of a conversion family.
enum Level
{
    kTyped,
    kDstTyped,
    kSrcTyped,
    kEntry,
};
inline constexpr Level kAllLevels[] = {kTyped, kDstTyped, kSrcTyped, kEntry};

// Runs `call` (a generic lambda template <class D, class S>(Level, D* dst, const S* src) returning the
// family's result as unsigned long) at every level for all 36 pairs on random data, and expects every
// level to give the typed routine's result and destination bytes, and these to equal `reference`
// (same form, without the level) run on the same data.
// `levels` narrows the run to some of them (long shapes that only the typed routine needs).
template <class Call, class Reference>
void ExpectLevelsAgree(const std::string& what, std::size_t dstCount, std::size_t srcCount, std::mt19937& rng,
                       Call&& call, Reference&& reference, std::span<const Level> levels = kAllLevels)
{
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        const std::string pair = what + " " + Name(FormatOf<D>()) + "<-" + Name(FormatOf<S>());
        // One spare sample on each side so that nothing is ever read or written past the buffers.
        const Bytes src = RandomSamples(FormatOf<S>(), srcCount + 1, rng);
        const Bytes init = RandomSamples(FormatOf<D>(), dstCount + 1, rng);
        Bytes want = init;
        const unsigned long wantResult = reference.template operator()<D, S>(
            reinterpret_cast<D*>(want.data()), reinterpret_cast<const S*>(src.data()));
        for (const Level level : levels) {
            Bytes out = init;
            const unsigned long result = call.template operator()<D, S>(
                level, reinterpret_cast<D*>(out.data()), reinterpret_cast<const S*>(src.data()));
            EXPECT_EQ(result, wantResult) << pair << " level " << level;
            EXPECT_TRUE(out == want) << pair << " level " << level;
            if (out != want) {
                return;
            }
        }
    });
}

}  // namespace dsptest
