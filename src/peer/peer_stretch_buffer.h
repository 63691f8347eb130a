#pragma once

#include "common/json/json_value.h"
#include "common/text/enum_convert.h"
#include "media/stretch/stretch_buffer_type.h"
#include "peer/peer_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velorum::Core {

// The stretch-buffer type as the peer protocol numbers it. The RTP layer's Network::StretchBufferType
// counts differently; the two meet only through StretchBufferTypeDspToVelServer and
// StretchBufferTypeVelServerToDsp.
enum class StretchBufferType : uint32_t
{
    Default = 0,  // stands for DefaultStretchBufferType
    DD = 1,
    Soxr = 2,
    Bypass = 3,
    Channels = 4,
};

inline constexpr StretchBufferType DefaultStretchBufferType = StretchBufferType::Soxr;

extern const cmn::EnumConvert<StretchBufferType>& STRETCH_BUFFER_TYPE_ENUM_CVT;

// The empty text for a value without one.
std::wstring StretchBufferTypeToStr(StretchBufferType type);
// Default for a text that names no type.
StretchBufferType StrToStretchBufferType(std::wstring_view text);
std::optional<StretchBufferType> StrOptToStretchBufferTypeOpt(const std::optional<std::wstring>& text);

// Soxr, Bypass and Channels keep their meaning; DD and any other value become Soxr.
StretchBufferType StretchBufferTypeDspToVelServer(Network::StretchBufferType type);
// Default and Soxr become Soxr, Bypass and Channels keep their meaning. DD and any other value depend on
// the device: Bypass for a trunk, Soxr for an ingest, Channels for every other device and without one.
Network::StretchBufferType StretchBufferTypeVelServerToDsp(StretchBufferType type,
                                                           std::optional<DeviceType> device);
// Default becomes DefaultStretchBufferType.
StretchBufferType StretchBufferTypeToConcreteType(StretchBufferType type);

// Compares through StretchBufferTypeVelServerToDsp without a device.
bool operator==(StretchBufferType type, Network::StretchBufferType dspType);
bool operator!=(StretchBufferType type, Network::StretchBufferType dspType);

// A stretch buffer's type with free arguments that only the buffer interprets.
struct StretchBufferParams
{
    StretchBufferType Type = StretchBufferType::Default;
    std::wstring Args;

    bool operator==(const StretchBufferParams&) const = default;

    void GetToJson(JSON::Value& out) const;
    // "Type" Default and "Args" empty when missing. Always true.
    bool SetFromJson(const JSON::Value& in);
};

}  // namespace Velorum::Core
