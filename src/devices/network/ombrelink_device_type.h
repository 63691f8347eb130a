#pragma once

#include "common/text/enum_convert.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Ombrelink {

// The model of a network audio device, as its "unit_type" text names it.
enum class DeviceType : std::uint32_t
{
    QM14 = 0,
    QM28 = 1,
    QM2 = 2,
};

// The state of the host's link to one device.
enum class DeviceConnectState : std::uint32_t
{
    Disconnected = 0,
    Connected = 1,
    RtpActive = 2,
};

extern const cmn::EnumConvert<DeviceType>& OMBRELINK_DEVICE_TYPE_CONV;
extern const cmn::EnumConvert<DeviceConnectState>& OMBRELINK_STATE_TYPE_CONV;

// The table text; empty for a value outside the table.
const std::wstring& DeviceType2String(DeviceType type);
// Exact, case-sensitive; any other text gives QM14.
DeviceType String2DeviceType(std::wstring_view text);
const std::wstring& DeviceConnectState2String(DeviceConnectState state);
// Exact, case-sensitive; any other text gives Disconnected.
DeviceConnectState String2DeviceConnectState(std::wstring_view text);

}  // namespace Ombrelink
