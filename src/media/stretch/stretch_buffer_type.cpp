#include "media/stretch/stretch_buffer_type.h"

namespace Media {

namespace {

// Built on first use, so that a caller during static initialisation finds it too.
const cmn::EnumConvert<Network::StretchBufferType>& Table()
{
    using Network::StretchBufferType;
    static const cmn::EnumConvert<StretchBufferType> table({
        {StretchBufferType::Soxr, L"Soxr"},
        {StretchBufferType::Bypass, L"Bypass"},
        {StretchBufferType::DD, L"DD"},
        {StretchBufferType::Channels, L"Channels"},
    });
    return table;
}

}  // namespace

const cmn::EnumConvert<Network::StretchBufferType>& STRETCH_BUFFER_TYPE_TO_STR_CONVERTER = Table();

std::wstring StretchBufferTypeToStr(Network::StretchBufferType type)
{
    return Table().ToStr(type);
}

Network::StretchBufferType StrToStretchBufferType(std::wstring_view text)
{
    // The table answers 0 (DD) for an unknown text, so only a text that reads back as itself counts.
    const Network::StretchBufferType type = Table().FromStr(text);
    return Table().ToStr(type) == text ? type : Network::StretchBufferType::Channels;
}

}  // namespace Media
