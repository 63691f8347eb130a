/*
 * Holds the text tables of the peer enumerations and answers questions about device kinds,
 * services and test modes. Each table sits in an accessor function, and the conversions go through
 * that accessor rather than through the exported references. Link states are the exception: they
 * use a small array one way and plain comparisons the other. Several device checks work on the
 * numeric value of DeviceType, so renumbering or inserting a device kind means revisiting the
 * ranges and the bit mask as well as the table.
 */
#include "peer/peer_types.h"

#include "peer/enum_text.h"

namespace Velorum::Core {

namespace {

// Built on first use, so that a caller during static initialisation finds them too.
const cmn::EnumConvert<SystemName>& SystemNameTable()
{
    static const cmn::EnumConvert<SystemName> table({
        {SystemName::Undefined, L"Undefined"},
        {SystemName::Windows, L"Windows"},
        {SystemName::Linux, L"Linux"},
        {SystemName::FreeBSD, L"FreeBSD"},
        {SystemName::macOS, L"macOS"},
        {SystemName::iOS, L"iOS"},
        {SystemName::Android, L"Android"},
    });
    return table;
}

const cmn::EnumConvert<ServiceType>& ServiceTypeTable()
{
    static const cmn::EnumConvert<ServiceType> table({
        {ServiceType::Undefined, L"Undefined"},
        {ServiceType::Logging, L"Logging"},
        {ServiceType::Generator, L"Generator"},
        {ServiceType::RtpProxy, L"RtpProxy"},
        {ServiceType::SharedMem, L"SharedMem"},
        {ServiceType::Aes67, L"Aes67"},
        {ServiceType::SysAudio, L"SysAudio"},
        {ServiceType::Velorum, L"Velorum"},
        {ServiceType::HttpStreamer, L"HttpStreamer"},
        {ServiceType::VoiceRecognition, L"VoiceRecognition"},
        {ServiceType::Meter, L"Meter"},
    });
    return table;
}

const cmn::EnumConvert<ETestMode>& TestModeTable()
{
    // The entries pair value and text explicitly because the values have gaps: 10 is followed by
    // 12, and NotSet is 255, so a position in this list is not a mode's value.
    static const cmn::EnumConvert<ETestMode> table({
        {ETestMode::Off, L"Off"},
        {ETestMode::Tone, L"Tone"},
        {ETestMode::Loop, L"Loop"},
        {ETestMode::LoopAndTone, L"LoopAndTone"},
        {ETestMode::LoopBack, L"LoopBack"},
        {ETestMode::Tone2, L"Tone2"},
        {ETestMode::LoopAndTone2, L"LoopAndTone2"},
        {ETestMode::ToneServer, L"ToneServer"},
        {ETestMode::Tone2Server, L"Tone2Server"},
        {ETestMode::ToneAll, L"ToneAll"},
        {ETestMode::Tone2All, L"Tone2All"},
        {ETestMode::PlayAudioFile, L"PlayAudioFile"},
        {ETestMode::NotSet, L"NotSet"},
    });
    return table;
}

const cmn::Bimap<DeviceType, std::wstring>& DeviceTypeTable()
{
    using D = DeviceType;
    // A two-way map, because StrToDeviceTypeOpt searches the reverse side directly. The two
    // trailing arguments are the defaults for a lookup that finds nothing.
    static const cmn::Bimap<DeviceType, std::wstring> table(
        {
            {D::None, L"None"},       {D::QM404, L"QM404"},       {D::QM407, L"QM407"},
            {D::Desktop, L"Desktop"}, {D::QM401, L"QM401"},       {D::QM402, L"QM402"},
            {D::QM403, L"QM403"},     {D::QM403BP, L"QM403BP"},   {D::QM405, L"QM405"},
            {D::QM406, L"QM406"},     {D::QM406M, L"QM406M"},     {D::QM406M2, L"QM406M2"},
            {D::QM408, L"QM408"},     {D::QM410, L"QM410"},       {D::QM412, L"QM412"},
            {D::QM416, L"QM416"},     {D::QM416S, L"QM416S"},     {D::QM420, L"QM420"},
            {D::QM424, L"QM424"},     {D::QM440, L"QM440"},       {D::QM440T, L"QM440T"},
            {D::QM432, L"QM432"},     {D::SipProxy, L"SipProxy"}, {D::Trunk, L"Trunk"},
            {D::Ingest, L"Ingest"},   {D::Virtual, L"Virtual"},   {D::DECT, L"DECT"},
            {D::QUILLON, L"QUILLON"},
        },
        D::None, L"None");
    return table;
}

// Indexes without a bounds check, so only 0 to 2 may be passed; ClientConnectionStateToStr ensures
// that by replacing every other value first. The texts must stay in the order of the enumeration's
// values.
const std::wstring& ConnectionStateText(ClientConnectionState state)
{
    static const std::wstring texts[] = {L"Disconnected", L"Connected", L"NotConfigured"};
    return texts[static_cast<uint32_t>(state)];
}

uint32_t Raw(DeviceType type)
{
    return static_cast<uint32_t>(type);
}

}  // namespace

// These references are bound during this source's static initialisation. Code that runs earlier,
// in the initialisation of another source, should call the conversion functions, which reach the
// tables without them.
const cmn::EnumConvert<SystemName>& SYSTEM_NAME_CONV = SystemNameTable();
const cmn::EnumConvert<ServiceType>& SERVICE_TYPE_CONV = ServiceTypeTable();
const cmn::EnumConvert<ETestMode>& TEST_MODE_CONV = TestModeTable();
const cmn::Bimap<DeviceType, std::wstring>& DEVICE_TYPE_CONV = DeviceTypeTable();

const std::wstring& ClientConnectionStateToStr(ClientConnectionState state)
{
    switch (state) {
    case ClientConnectionState::Disconnected:
    case ClientConnectionState::Connected:
        return ConnectionStateText(state);
    default:
        return ConnectionStateText(ClientConnectionState::NotConfigured);
    }
}

ClientConnectionState StrToClientConnectionState(std::wstring_view text)
{
    if (text == L"Connected") {
        return ClientConnectionState::Connected;
    }
    if (text == L"Disconnected") {
        return ClientConnectionState::Disconnected;
    }
    return ClientConnectionState::NotConfigured;
}

std::optional<ClientConnectionState> StrOptToClientConnectionStateOpt(const std::optional<std::wstring>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const ClientConnectionState state = StrToClientConnectionState(*text);
    // The plain conversion uses NotConfigured for unknown texts too, so the two cases cannot be
    // told apart here: both the text "NotConfigured" and a misspelt "connected" give no value.
    if (state == ClientConnectionState::NotConfigured) {
        return std::nullopt;
    }
    return state;
}

// The default differs from the fallback of the conversion: a reader using this gives Disconnected
// for an absent member, but NotConfigured for a text that is present and unknown. The pointers
// refer to functions, so the object depends on no table being built.
const ClientConnectionStateConverter ClientConnectionStateString = {
    ClientConnectionState::Disconnected, L"Disconnected", &ClientConnectionStateToStr,
    &StrToClientConnectionState};

const std::wstring& SystemNameToStr(SystemName name)
{
    return SystemNameTable().ToStr(name);
}

SystemName StrToSystemName(std::wstring_view text)
{
    return SystemNameTable().FromStr(text);
}

SystemName GetSystemName()
{
    // Fixed in the source, with no detection at run time.
    return SystemName::Linux;
}

const std::wstring& DeviceTypeToStr(DeviceType type)
{
    return DeviceTypeTable().GetValue(type);
}

DeviceType StrToDeviceType(std::wstring_view text)
{
    return DeviceTypeTable().GetKey(std::wstring(text));
}

std::optional<DeviceType> StrToDeviceTypeOpt(std::wstring_view text)
{
    // Searching the reverse map keeps an unknown text apart from the real entry "None": the first
    // gives no value, the second gives DeviceType::None. StrToDeviceType returns None for both.
    const auto& reverse = DeviceTypeTable().Reverse();
    const auto found = reverse.find(std::wstring(text));
    if (found == reverse.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<DeviceType> StrOptToDeviceTypeOpt(const std::optional<std::wstring>& text)
{
    return text ? StrToDeviceTypeOpt(*text) : std::nullopt;
}

DeviceType StrOptToDeviceType(const std::optional<std::wstring>& text)
{
    // An absent text and an unknown one both end as None, so a caller that must tell them apart
    // needs the optional variant.
    return text ? StrToDeviceType(*text) : DeviceType::None;
}

std::wstring ServiceTypeToStr(ServiceType type)
{
    return ServiceTypeTable().ToStr(type);
}

ServiceType StrToServiceType(std::wstring_view text)
{
    return ServiceTypeTable().FromStr(text);
}

const std::wstring& TestModeToStr(ETestMode mode)
{
    return TestModeTable().ToStr(mode);
}

ETestMode StrToTestMode(std::wstring_view text)
{
    return TestModeTable().FromStr(text);
}

std::optional<ETestMode> StrToTestModeOpt(std::wstring_view text)
{
    return FindEnumByText(TestModeTable(), text);
}

std::optional<ETestMode> StrOptToTestModeOpt(const std::optional<std::wstring>& text)
{
    return FindEnumByText(TestModeTable(), text);
}

bool IsDeviceTypeQm4xx(DeviceType type)
{
    const uint32_t v = Raw(type);
    // The ranges follow the numeric values: 4 to 8 is QM401 to QM405, and 12 to 21 is QM408 to
    // QM432. The gap from 9 to 11 leaves out QM406, QM406M and QM406M2.
    return (v >= 4 && v <= 8) || (v >= 12 && v <= 21);
}

bool IsGatewayDevice(DeviceType type)
{
    return type == DeviceType::QM404 || type == DeviceType::QM407;
}

bool IsVirtualDevice(DeviceType type)
{
    return type == DeviceType::Virtual || type == DeviceType::DECT;
}

bool IsIntercomDevice(DeviceType type)
{
    const uint32_t v = Raw(type);
    // Bit v of the mask answers for device value v. Bits 3 to 8, 12 to 20, 22 and 23 are set, so
    // Trunk (23) gives true, while QM432 (21) and the QM406 family (9 to 11) hit cleared bits. The
    // bound is tested first because shifting a 32-bit value by 32 or more is undefined. A new kind
    // above 23 needs both the mask and the bound changed.
    return v <= 23 && ((0xDFF1F8u >> v) & 1u) != 0;
}

bool IsServiceDevice(DeviceType device, ServiceType service)
{
    // The values up to 2 are Undefined, Logging and Generator; RtpProxy (3) and later kinds give
    // false.
    return device == DeviceType::QUILLON && static_cast<uint32_t>(service) <= 2;
}

bool IsAudioInputPresent(ServiceType type, bool swapped)
{
    // For Logging and Generator this must stay the exact opposite of IsAudioOutputPresent, so that
    // a one-way service has one direction. Logging with swapped false has input and no output;
    // with swapped true it has output and no input.
    switch (type) {
    case ServiceType::Logging:
        return !swapped;
    case ServiceType::Generator:
        return swapped;
    default:
        return true;
    }
}

bool IsAudioOutputPresent(ServiceType type, bool swapped)
{
    switch (type) {
    case ServiceType::Logging:
        return swapped;
    case ServiceType::Generator:
        return !swapped;
    default:
        return true;
    }
}

bool IsTestModeLoop(ETestMode mode)
{
    return mode == ETestMode::Loop || mode == ETestMode::LoopAndTone || mode == ETestMode::LoopAndTone2;
}

bool IsCircularDefined()
{
    return false;
}

}  // namespace Velorum::Core
