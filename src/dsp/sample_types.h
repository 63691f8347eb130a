// src/dsp/sample_types.h
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace dsp {

// A signed 24-bit sample packed little-endian in three bytes; arrays of it have a 3-byte stride,
// so it must stay a plain aggregate of bytes with alignment 1.
struct Sample24
{
    unsigned char bytes[3];

    // The sign-extended value, -8388608 to 8388607.
    constexpr int ToInt() const noexcept
    {
        const std::uint32_t word =
            std::uint32_t{bytes[0]} << 8 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 24;
        return static_cast<int>(word) >> 8;
    }

    // Keeps the low 24 bits of v.
    static constexpr Sample24 FromInt(int v) noexcept
    {
        const auto u = static_cast<std::uint32_t>(v);
        return Sample24{{static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                         static_cast<unsigned char>(u >> 16)}};
    }

    friend constexpr bool operator==(const Sample24&, const Sample24&) = default;
};

static_assert(sizeof(Sample24) == 3 && alignof(Sample24) == 1, "Sample24 must pack to three bytes");
static_assert(std::is_trivially_copyable_v<Sample24>);

// The six sample types of the audio path.
template <class T>
concept SampleType = std::same_as<T, unsigned char> || std::same_as<T, short> || std::same_as<T, Sample24> ||
    std::same_as<T, int> || std::same_as<T, float> || std::same_as<T, double>;

template <SampleType T> inline constexpr bool SampleIsFloat = std::is_floating_point_v<T>;

template <SampleType T>
inline constexpr unsigned SampleBits = std::same_as<T, Sample24> ? 24u : unsigned(sizeof(T) * 8);

// The value that stands for silence: offset binary 128 for unsigned char, zero elsewhere.
template <SampleType T> constexpr T SampleSilence() noexcept
{
    if constexpr (std::same_as<T, unsigned char>) {
        return static_cast<unsigned char>(128);
    } else {
        return T{};
    }
}

// The run-time name of a sample type.
enum class SampleFormat
{
    Unsupported,
    UInt8,
    Int16,
    Int24,
    Int32,
    Float32,
    Float64,
};

// isFloat decides first; bits is compared as a whole value.
constexpr SampleFormat GetSampleFormat(unsigned bits, bool isFloat) noexcept
{
    if (isFloat) {
        switch (bits) {
        case 32:
            return SampleFormat::Float32;
        case 64:
            return SampleFormat::Float64;
        default:
            return SampleFormat::Unsupported;
        }
    }
    switch (bits) {
    case 8:
        return SampleFormat::UInt8;
    case 16:
        return SampleFormat::Int16;
    case 24:
        return SampleFormat::Int24;
    case 32:
        return SampleFormat::Int32;
    default:
        return SampleFormat::Unsupported;
    }
}

constexpr bool IsSupportedSampleFormat(unsigned bits, bool isFloat) noexcept
{
    return GetSampleFormat(bits, isFloat) != SampleFormat::Unsupported;
}

// Typed dispatch: calls f(std::type_identity<T>{}) for the sample type T that (bits, isFloat) names and
// returns its result, or returns `unsupported` without calling f when the pair names no sample type.
//
//     return VisitSampleType(srcBits, srcIsFloat, false, [&](auto tag) {
//         Routine<D, typename decltype(tag)::type>(dst, static_cast<const typename
//         decltype(tag)::type*>(src), n); return true;
//     });
template <class R, class F> constexpr R VisitSampleType(unsigned bits, bool isFloat, R unsupported, F&& f)
{
    switch (GetSampleFormat(bits, isFloat)) {
    case SampleFormat::UInt8:
        return f(std::type_identity<unsigned char>{});
    case SampleFormat::Int16:
        return f(std::type_identity<short>{});
    case SampleFormat::Int24:
        return f(std::type_identity<Sample24>{});
    case SampleFormat::Int32:
        return f(std::type_identity<int>{});
    case SampleFormat::Float32:
        return f(std::type_identity<float>{});
    case SampleFormat::Float64:
        return f(std::type_identity<double>{});
    case SampleFormat::Unsupported:
        break;
    }
    return unsupported;
}

// How a block lays out its channels: one plane per channel, or the channels of a frame side by side.
// Values other than these two name no layout and make a copy do nothing.
enum class AudioChannelPlacement : int
{
    Planar = 0,
    Interleaved = 1,
};

}  // namespace dsp
