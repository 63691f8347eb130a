#pragma once

#include "common/json/json_value.h"
#include "media/formats/fade_type.h"

#include <cstdint>
#include <string_view>

namespace media::impl {

// Stored forms carry a fade type as its value minus one: 0 Linear, 1 DBLinear, any other number None.
FadeType FadeTypeFromNumber(std::int64_t number);
// The stored number of a type; None gives 4294967295 (-1 as a signed 32-bit value).
std::uint32_t FadeTypeToNumber(FadeType type);
// A signed 32-bit member of obj read as a fade type; Linear when it is missing, of another kind or out of
// range.
FadeType ReadFadeType(const JSON::Value& obj, std::wstring_view key);

// seconds x rate as a whole sample count, truncated toward zero. A product within a rounding error of a whole
// count is that count, so that a count divided by the rate and multiplied back comes out unchanged. Saturates
// at the 64-bit limits; NaN gives 0.
std::int64_t SecondsToSamples(double seconds, std::uint32_t rate);

}  // namespace media::impl
