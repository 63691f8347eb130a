// tests/dsp/sample_test_util.h
#pragma once

#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <cstddef>
#include <cstdint>
#include <random>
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
Bytes Encode(Format f, double v);

// Inverse of Encode for one sample at p.
double Decode(Format f, const std::uint8_t* p);

// first, first + 1, ... : samples that show where each one went.
std::vector<short> Iota(std::size_t n, short first = 0);

// Random bytes; for floating-point formats mostly values around full scale with some specials.
Bytes RandomSamples(Format f, std::size_t count, std::mt19937& rng);

// The models of the property tests work on pairs named at run time, so that one model compiled once
// serves all 36 pairs: the scalar rule (dsp::ConvertSample with the given NaN rule) for one sample,
// and the silence of a format (128 for 8-bit, zero bytes otherwise).
using ConvertOneFn = void (*)(std::uint8_t* dst, const std::uint8_t* src);
ConvertOneFn ScalarRule(Format d, Format s, dsp::NanRule rule);
void PutSilence(Format f, std::uint8_t* p);

// A model's view of a buffer of format f: sample i at At(i).
template <class Byte> struct SampleView
{
    Format f;
    Byte* p;

    Byte* At(std::size_t i) const { return p + i * SizeOf(f); }
};
using Out = SampleView<std::uint8_t>;
using In = SampleView<const std::uint8_t>;

}  // namespace dsptest
