#pragma once

#include "common/text/enum_convert.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Network {

// The kind of stretch buffer a stream's receiver makes.
enum class StretchBufferType : uint32_t
{
    DD = 0,        // none
    Soxr = 1,      // resamples by a slowly varying ratio to follow the sender's clock
    Bypass = 2,    // no resampling
    Channels = 3,  // one buffer per channel, reached through the async interface
};

}  // namespace Network

namespace Media {

// Built before main; StretchBufferTypeToStr and StrToStretchBufferType never depend on that order.
extern const cmn::EnumConvert<Network::StretchBufferType>& STRETCH_BUFFER_TYPE_TO_STR_CONVERTER;

// "DD", "Soxr", "Bypass" or "Channels"; the empty text for any other value.
std::wstring StretchBufferTypeToStr(Network::StretchBufferType type);
// Exact, case-sensitive; unlike the other text tables, a text that names no type (the empty text among
// them) gives Channels, which stored configurations rely on.
Network::StretchBufferType StrToStretchBufferType(std::wstring_view text);

}  // namespace Media
