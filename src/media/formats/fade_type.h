#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace media {

// The shape of a fade: a ramp linear in the gain factor or linear in decibels.
enum class FadeType : uint32_t
{
    None = 0,
    Linear = 1,
    DBLinear = 2,
};

// Built by the media library's initialisation; null before it and after its termination.
extern cmn::EnumConvert<FadeType>* FadeTypeEnumConvertor;

// "None" while the library is not set up; the empty text for a value without a name.
const std::wstring& FadeTypeToName(FadeType type);
// Exact, case-sensitive; None for an unknown text and while the library is not set up.
FadeType FadeTypeNameToEnum(const std::wstring& name);

}  // namespace media
