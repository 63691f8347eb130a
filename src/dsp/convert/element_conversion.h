// src/dsp/convert/element_conversion.h
#pragma once

#include "dsp/sample_types.h"

#include <concepts>
#include <cstdint>

namespace dsp {

// What a NaN floating-point sample becomes in an integer destination. Contiguous runs give the
// minimum of short and unsigned char; the strided layout loops give their silence (0 and 128)
// instead. int (-2147483648) and Sample24 (0) are the same either way.
enum class NanRule
{
    Contiguous,
    Strided,
};

namespace detail {

template <SampleType T> struct IntLimits;

template <> struct IntLimits<int>
{
    static constexpr double scale = 2147483648.0;
    static constexpr double max = 2147483647.0;
    static constexpr double min = -2147483648.0;
    static constexpr double nanContiguous = -2147483648.0;
    static constexpr double nanStrided = -2147483648.0;
};

template <> struct IntLimits<Sample24>
{
    static constexpr double scale = 8388608.0;
    static constexpr double max = 8388607.0;
    static constexpr double min = -8388608.0;
    static constexpr double nanContiguous = 0.0;
    static constexpr double nanStrided = 0.0;
};

template <> struct IntLimits<short>
{
    static constexpr double scale = 32768.0;
    static constexpr double max = 32767.0;
    static constexpr double min = -32768.0;
    static constexpr double nanContiguous = -32768.0;
    static constexpr double nanStrided = 0.0;
};

// Limits of the signed value; 128 is added afterwards.
template <> struct IntLimits<unsigned char>
{
    static constexpr double scale = 128.0;
    static constexpr double max = 127.0;
    static constexpr double min = -128.0;
    static constexpr double nanContiguous = -128.0;
    static constexpr double nanStrided = 0.0;
};

template <SampleType D> constexpr D FromSigned(int v) noexcept
{
    if constexpr (std::same_as<D, unsigned char>) {
        return static_cast<unsigned char>(static_cast<unsigned>(v) + 128u);
    } else if constexpr (std::same_as<D, Sample24>) {
        return Sample24::FromInt(v);
    } else {
        return static_cast<D>(v);
    }
}

// Scale, saturate and truncate in F. NaN is replaced first and the clamps are written as the min/max
// forms the vector units have, so the conversion to int always sees a value in range.
template <SampleType D, NanRule Nan, std::floating_point F> constexpr D ScaledToInt(F x) noexcept
{
    using L = IntLimits<D>;
    F t = x * static_cast<F>(L::scale);
    t = t == t ? t : static_cast<F>(Nan == NanRule::Contiguous ? L::nanContiguous : L::nanStrided);
    t = t < static_cast<F>(L::max) ? t : static_cast<F>(L::max);
    t = t > static_cast<F>(L::min) ? t : static_cast<F>(L::min);
    return FromSigned<D>(static_cast<int>(t));
}

// float to int: 2147483647 has no float, so the top end is chosen on the int side.
template <NanRule> constexpr int FloatToInt32(float x) noexcept
{
    constexpr float kTop = 2147483648.0f;
    constexpr float kBelowTop = 2147483520.0f;  // the largest float below 2^31
    float t = x * kTop;
    const bool over = t >= kTop;
    t = t == t ? t : -kTop;
    t = t < kBelowTop ? t : kBelowTop;
    t = t > -kTop ? t : -kTop;
    const int v = static_cast<int>(t);
    return over ? 2147483647 : v;
}

}  // namespace detail

// An integer sample as 32-bit left-aligned fixed point (unsigned char loses its offset of 128).
template <SampleType T>
requires(!SampleIsFloat<T>) constexpr int ToFixed32(T x) noexcept
{
    if constexpr (std::same_as<T, unsigned char>) {
        return static_cast<int>((static_cast<std::uint32_t>(x) ^ 0x80u) << 24);
    } else if constexpr (std::same_as<T, short>) {
        return static_cast<int>(static_cast<std::uint32_t>(x) << 16);
    } else if constexpr (std::same_as<T, Sample24>) {
        return static_cast<int>(static_cast<std::uint32_t>(x.ToInt()) << 8);
    } else {
        return x;
    }
}

// Narrows 32-bit left-aligned fixed point by an arithmetic shift (rounds toward minus infinity).
template <SampleType T>
requires(!SampleIsFloat<T>) constexpr T FromFixed32(int v) noexcept
{
    if constexpr (std::same_as<T, unsigned char>) {
        return static_cast<unsigned char>((static_cast<std::uint32_t>(v) >> 24) ^ 0x80u);
    } else if constexpr (std::same_as<T, short>) {
        return static_cast<short>(v >> 16);
    } else if constexpr (std::same_as<T, Sample24>) {
        return Sample24::FromInt(v >> 8);
    } else {
        return v;
    }
}

// The value of an integer sample as a fraction of full scale, exact in double.
template <SampleType T>
requires(!SampleIsFloat<T>) constexpr double IntSampleToDouble(T x) noexcept
{
    if constexpr (std::same_as<T, unsigned char>) {
        return static_cast<double>(static_cast<int>(x) - 128) * 0.0078125;
    } else if constexpr (std::same_as<T, short>) {
        return static_cast<double>(x) * (1.0 / 32768.0);
    } else if constexpr (std::same_as<T, Sample24>) {
        return static_cast<double>(x.ToInt()) * (1.0 / 8388608.0);
    } else {
        return static_cast<double>(x) * (1.0 / 2147483648.0);
    }
}

// The same value rounded once to float (exact for every type but int). Scaling by a power of two
// after the conversion to float rounds exactly as converting the exact double would.
template <SampleType T>
requires(!SampleIsFloat<T>) constexpr float IntSampleToFloat(T x) noexcept
{
    if constexpr (std::same_as<T, unsigned char>) {
        return static_cast<float>(static_cast<int>(x) - 128) * 0.0078125f;
    } else if constexpr (std::same_as<T, short>) {
        return static_cast<float>(x) * (1.0f / 32768.0f);
    } else if constexpr (std::same_as<T, Sample24>) {
        return static_cast<float>(x.ToInt()) * (1.0f / 8388608.0f);
    } else {
        return static_cast<float>(x) * (1.0f / 2147483648.0f);
    }
}

// Converts one sample from S to D: equal types copy, integers shift as left-aligned fractions,
// integers scale to floating point exactly, floating point scales, saturates and truncates toward
// zero into integers (NaN as the rule says), and double rounds to nearest float without a clamp.
template <SampleType D, SampleType S, NanRule Nan = NanRule::Contiguous>
constexpr D ConvertSample(S x) noexcept
{
    if constexpr (std::same_as<D, S>) {
        return x;
    } else if constexpr (!SampleIsFloat<S> && !SampleIsFloat<D>) {
        return FromFixed32<D>(ToFixed32(x));
    } else if constexpr (!SampleIsFloat<S>) {
        if constexpr (std::same_as<D, float>) {
            return IntSampleToFloat(x);
        } else {
            return IntSampleToDouble(x);
        }
    } else if constexpr (SampleIsFloat<D>) {
        return static_cast<D>(x);
    } else if constexpr (std::same_as<S, float> && std::same_as<D, int>) {
        return detail::FloatToInt32<Nan>(x);
    } else {
        // A float source scaled by a power of two is exact in float for every other destination
        // (an overflow to infinity saturates like the double would).
        return detail::ScaledToInt<D, Nan>(x);
    }
}

// The conversion of the strided layout loops, which turn NaN into silence for short and unsigned char.
template <SampleType D, SampleType S> constexpr D ConvertSampleStrided(S x) noexcept
{
    return ConvertSample<D, S, NanRule::Strided>(x);
}

}  // namespace dsp
