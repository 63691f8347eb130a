/*
 * Converts the stretch-buffer type between its protocol value, its text and the RTP layer's own
 * enumeration, and stores it with its arguments as JSON. The text conversions share one table,
 * which the JSON methods use too, while the comparison operators follow the mapping to the RTP
 * layer. The two enumeration mappings are not inverses: DD mapped without a device becomes
 * Channels, and mapping that back gives Channels, not DD.
 */
#include "peer/peer_stretch_buffer.h"

#include "peer/enum_text.h"

namespace Velorum::Core {

namespace {

// Built on first use, so that a caller during static initialisation finds it too.
const cmn::EnumConvert<StretchBufferType>& Table()
{
    static const cmn::EnumConvert<StretchBufferType> table({
        {StretchBufferType::Default, L"Default"},
        {StretchBufferType::DD, L"DD"},
        {StretchBufferType::Soxr, L"Soxr"},
        {StretchBufferType::Bypass, L"Bypass"},
        {StretchBufferType::Channels, L"Channels"},
    });
    return table;
}

}  // namespace

const cmn::EnumConvert<StretchBufferType>& STRETCH_BUFFER_TYPE_ENUM_CVT = Table();

std::wstring StretchBufferTypeToStr(StretchBufferType type)
{
    return Table().ToStr(type);
}

StretchBufferType StrToStretchBufferType(std::wstring_view text)
{
    return Table().FromStr(text);
}

std::optional<StretchBufferType> StrOptToStretchBufferTypeOpt(const std::optional<std::wstring>& text)
{
    return FindEnumByText(Table(), text);
}

StretchBufferType StretchBufferTypeDspToVelServer(Network::StretchBufferType type)
{
    switch (type) {
    case Network::StretchBufferType::Bypass:
        return StretchBufferType::Bypass;
    case Network::StretchBufferType::Channels:
        return StretchBufferType::Channels;
    default:
        return StretchBufferType::Soxr;
    }
}

Network::StretchBufferType StretchBufferTypeVelServerToDsp(StretchBufferType type,
                                                           std::optional<DeviceType> device)
{
    switch (type) {
    case StretchBufferType::Default:
    case StretchBufferType::Soxr:
        return Network::StretchBufferType::Soxr;
    case StretchBufferType::Bypass:
        return Network::StretchBufferType::Bypass;
    case StretchBufferType::Channels:
        return Network::StretchBufferType::Channels;
    default:
        break;
    }
    // Reached by DD and by values outside the enumeration. An empty optional equals neither
    // constant, so a caller without a device fails both tests and ends at Channels.
    if (device == DeviceType::Trunk) {
        return Network::StretchBufferType::Bypass;
    }
    if (device == DeviceType::Ingest) {
        return Network::StretchBufferType::Soxr;
    }
    return Network::StretchBufferType::Channels;
}

StretchBufferType StretchBufferTypeToConcreteType(StretchBufferType type)
{
    // DD passes through unchanged, so the result can still be one whose RTP type depends on the
    // device.
    return type == StretchBufferType::Default ? DefaultStretchBufferType : type;
}

bool operator==(StretchBufferType type, Network::StretchBufferType dspType)
{
    // Equality is by mapped value: Default and Soxr both equal the RTP layer's Soxr, although they
    // differ from each other, and DD equals its Channels.
    return StretchBufferTypeVelServerToDsp(type, std::nullopt) == dspType;
}

bool operator!=(StretchBufferType type, Network::StretchBufferType dspType)
{
    return !(type == dspType);
}

void StretchBufferParams::GetToJson(JSON::Value& out) const
{
    out[L"Type"] = StretchBufferTypeToStr(Type);
    out[L"Args"] = Args;
}

bool StretchBufferParams::SetFromJson(const JSON::Value& in)
{
    Type = StrToStretchBufferType(in.TryGet<std::wstring>(L"Type", L"Default"));
    Args = in.TryGet<std::wstring>(L"Args", {});
    return true;
}

}  // namespace Velorum::Core
