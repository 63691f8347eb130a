#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace statistics {

// A double truncated toward zero into the integer type I, without the undefined behaviour of a plain
// cast: NaN gives 0 and values beyond the type's range give its nearest limit.
template <typename I> I TruncateToInt(double value) noexcept
{
    static_assert(std::is_integral_v<I>);
    if (std::isnan(value)) {
        return 0;
    }
    // 2^digits is exact in a double and is the first value above the type's maximum.
    const double above = std::ldexp(1.0, std::numeric_limits<I>::digits);
    if (value >= above) {
        return std::numeric_limits<I>::max();
    }
    const double lowest = static_cast<double>(std::numeric_limits<I>::min());
    if (value <= lowest) {
        return std::numeric_limits<I>::min();
    }
    return static_cast<I>(value);
}

// A double converted into T: floating T by conversion, integers by TruncateToInt.
template <typename T> T FromDouble(double value) noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        return TruncateToInt<T>(value);
    }
}

// a + b and a - b in T; integers wrap around (two's complement) instead of overflowing.
template <typename T> T WrapAdd(T a, T b) noexcept
{
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}
template <typename T> T WrapSub(T a, T b) noexcept
{
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    } else {
        return a - b;
    }
}

// sum / count in T: integer division truncated toward zero for integers, whatever the count.
template <typename T> T Average(T sum, std::uint64_t count) noexcept
{
    if (count == 0) {
        return 0;
    }
    if constexpr (std::is_floating_point_v<T>) {
        return sum / static_cast<T>(count);
    } else if constexpr (std::is_signed_v<T>) {
        const std::int64_t divisor =
            count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(count);
        return static_cast<T>(static_cast<std::int64_t>(sum) / divisor);
    } else {
        return static_cast<T>(static_cast<std::uint64_t>(sum) / count);
    }
}

}  // namespace statistics
