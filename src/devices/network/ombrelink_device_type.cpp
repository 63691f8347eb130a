/*
 * Turns device models and link states into their texts and back, with one table for each enum. The
 * conversion functions go through the table accessors and not through the exported references, so
 * they also work before those references are bound.
 */
#include "devices/network/ombrelink_device_type.h"

namespace Ombrelink {

namespace {

// Built on first use, so that a caller during static initialisation finds them too.
const cmn::EnumConvert<DeviceType>& TypeTable()
{
    // CreateDevice has a case for each of these models too, so a new model needs a row here and a
    // case there.
    static const cmn::EnumConvert<DeviceType> table({
        {DeviceType::QM14, L"QM14"},
        {DeviceType::QM28, L"QM28"},
        {DeviceType::QM2, L"QM2"},
    });
    return table;
}

const cmn::EnumConvert<DeviceConnectState>& StateTable()
{
    static const cmn::EnumConvert<DeviceConnectState> table({
        {DeviceConnectState::Disconnected, L"Disconnected"},
        {DeviceConnectState::Connected, L"Connected"},
        {DeviceConnectState::RtpActive, L"RtpActive"},
    });
    return table;
}

}  // namespace

const cmn::EnumConvert<DeviceType>& OMBRELINK_DEVICE_TYPE_CONV = TypeTable();
const cmn::EnumConvert<DeviceConnectState>& OMBRELINK_STATE_TYPE_CONV = StateTable();

const std::wstring& DeviceType2String(DeviceType type)
{
    return TypeTable().ToStr(type);
}

DeviceType String2DeviceType(std::wstring_view text)
{
    return TypeTable().FromStr(text);
}

const std::wstring& DeviceConnectState2String(DeviceConnectState state)
{
    return StateTable().ToStr(state);
}

DeviceConnectState String2DeviceConnectState(std::wstring_view text)
{
    return StateTable().FromStr(text);
}

}  // namespace Ombrelink
