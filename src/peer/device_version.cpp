/*
 * Reads and writes version texts as JSON and compares two firmware versions by number. The
 * comparison first settles empty texts, then rejects malformed ones, and converts digits only
 * after those checks.
 */
#include "peer/device_version.h"

#include <algorithm>
#include <cstdint>

namespace Velorum::Core {

namespace {

// At most 8 digits, so the value fits.
uint32_t DecimalValue(const std::wstring& digits)
{
    uint32_t value = 0;
    for (wchar_t c : digits) {
        // For "123" the value goes 1, 12, 123.
        value = value * 10 + static_cast<uint32_t>(c - L'0');
    }
    return value;
}

}  // namespace

void DeviceVersion::GetToJson(JSON::Value& out) const
{
    out[L"BuildVersion"] = BuildVersion;
    out[L"BuildDate"] = BuildDate;
    out[L"HwFirmware"] = HwFirmware;
    out[L"FpFirmware"] = FpFirmware;
}

bool DeviceVersion::SetFromJson(const JSON::Value& in)
{
    BuildVersion = in.TryGet<std::wstring>(L"BuildVersion", {});
    BuildDate = in.TryGet<std::wstring>(L"BuildDate", {});
    HwFirmware = in.TryGet<std::wstring>(L"HwFirmware", {});
    FpFirmware = in.TryGet<std::wstring>(L"FpFirmware", {});
    return true;
}

bool DeviceVersion::NumberCheck(const std::wstring& text) const
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// False covers lower, equal and malformed alike, so false both ways round does not prove equality.
// "2.10" is higher than "2.9" because 10 > 9, and "1.05" equals "1.5".
bool DeviceVersion::CompareHardwareFirmwareVersionIsHigher(const std::wstring& a, const std::wstring& b) const
{
    if (a.empty()) {
        return false;
    }
    // Tested before the form of a, so here any non-empty a is higher, even one without a point.
    if (b.empty()) {
        return true;
    }
    if (std::count(a.begin(), a.end(), L'.') != 1 || std::count(b.begin(), b.end(), L'.') != 1) {
        return false;
    }
    // Exactly one point is certain by now, so both searches succeed and the substr calls stay in
    // range.
    const size_t pointA = a.find(L'.');
    const size_t pointB = b.find(L'.');
    const std::wstring majorA = a.substr(0, pointA);
    const std::wstring minorA = a.substr(pointA + 1);
    const std::wstring majorB = b.substr(0, pointB);
    const std::wstring minorB = b.substr(pointB + 1);
    // Leading zeros count too: "12.345" against "12.34" has 5 + 4 = 9 digits and gives false. The
    // limit keeps DecimalValue from overflowing.
    if (majorA.size() + minorA.size() + majorB.size() + minorB.size() > 8) {
        return false;
    }
    for (const std::wstring* group : {&majorA, &majorB, &minorA, &minorB}) {
        // An empty group is no number at all: not higher.
        if (group->empty() || !NumberCheck(*group)) {
            return false;
        }
    }
    const uint32_t majorValueA = DecimalValue(majorA);
    const uint32_t majorValueB = DecimalValue(majorB);
    if (majorValueA != majorValueB) {
        return majorValueA > majorValueB;
    }
    return DecimalValue(minorA) > DecimalValue(minorB);
}

}  // namespace Velorum::Core
