#pragma once

#include "common/json/json_value.h"
#include "storage/value_base.h"

#include <string>

namespace Velorum::Core {

// Build version, build date and the two firmware versions of a device or of the service.
struct DeviceVersion
{
    std::wstring BuildVersion;
    std::wstring BuildDate;
    std::wstring HwFirmware;
    std::wstring FpFirmware;

    bool operator==(const DeviceVersion&) const = default;

    void GetToJson(JSON::Value& out) const;
    // Each text empty when absent or not a text. Always true.
    bool SetFromJson(const JSON::Value& in);

    // Only the digits 0 to 9 (true for the empty text).
    bool NumberCheck(const std::wstring& text) const;
    // Whether firmware version a ("major.minor", digits only, at most 8 digits in the two versions
    // together) is higher than b. Any version of another form, an empty digit group among them, is not
    // higher; a non-empty version is higher than an empty one.
    bool CompareHardwareFirmwareVersionIsHigher(const std::wstring& a, const std::wstring& b) const;
};

inline constexpr wchar_t DeviceVersionTypeId[] = L"DeviceVersion";
using DeviceVersionValue = Storage::Value<DeviceVersion, DeviceVersionTypeId, true>;

}  // namespace Velorum::Core
