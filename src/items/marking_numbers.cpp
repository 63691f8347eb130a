#include "items/marking_numbers.h"

#include "common/fs/file_system.h"
#include "runtime/statistics/number_cast.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fs {

static FsPointer markingNumbersFs;

}  // namespace fs

namespace media::impl {

FadeType FadeTypeFromNumber(std::int64_t number)
{
    switch (number) {
    case 0:
        return FadeType::Linear;
    case 1:
        return FadeType::DBLinear;
    default:
        return FadeType::None;
    }
}

std::uint32_t FadeTypeToNumber(FadeType type)
{
    return static_cast<std::uint32_t>(type) - 1u;
}

FadeType ReadFadeType(const JSON::Value& obj, std::wstring_view key)
{
    const auto [name, member] = obj.FindEx(key);
    if (member == nullptr) {
        return FadeType::Linear;
    }
    try {
        return FadeTypeFromNumber(static_cast<int>(*member));
    } catch (const JSON::Exception&) {
        return FadeType::Linear;
    }
}

std::int64_t SecondsToSamples(double seconds, std::uint32_t rate)
{
    double samples = seconds * static_cast<double>(rate);
    // Dividing a count by the rate and multiplying back lands a few ulps off it, below it for about one
    // count in twelve at 48 kHz; sums and differences of marks add errors of the size of the largest mark
    // (still far below a ten-thousandth of a sample for sources of days).
    const double nearest = std::round(samples);
    const double slack = std::max(1e-4, 16 * std::numeric_limits<double>::epsilon() * std::abs(nearest));
    if (std::abs(samples - nearest) <= slack) {
        samples = nearest;
    }
    return statistics::TruncateToInt<std::int64_t>(samples);
}

}  // namespace media::impl
