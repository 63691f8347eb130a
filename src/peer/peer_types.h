#pragma once

#include "common/text/bimap.h"
#include "common/text/enum_convert.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The vocabulary the service shares with its servers A and B and keeps in its stored records. Texts
// compare exactly and case-sensitively; the tables are built before main and never change, so any
// thread may read them.
namespace Velorum::Core {

// The state of one TCP link to a server.
enum class ClientConnectionState : uint32_t
{
    Disconnected = 0,
    Connected = 1,
    NotConfigured = 2,
};

enum class SystemName : uint32_t
{
    Undefined = 0,
    Windows = 1,
    Linux = 2,
    FreeBSD = 3,
    macOS = 4,
    iOS = 5,
    Android = 6,
};

// The kind of a device or peer ("peer-type" of the protocol). Not in model order: the two gateways come
// first and QM432 follows QM440T.
enum class DeviceType : uint32_t
{
    None = 0,
    QM404 = 1,
    QM407 = 2,
    Desktop = 3,
    QM401 = 4,
    QM402 = 5,
    QM403 = 6,
    QM403BP = 7,
    QM405 = 8,
    QM406 = 9,
    QM406M = 10,
    QM406M2 = 11,
    QM408 = 12,
    QM410 = 13,
    QM412 = 14,
    QM416 = 15,
    QM416S = 16,
    QM420 = 17,
    QM424 = 18,
    QM440 = 19,
    QM440T = 20,
    QM432 = 21,
    SipProxy = 22,
    Trunk = 23,
    Ingest = 24,
    Virtual = 25,
    DECT = 26,
    QUILLON = 27,  // this service
};

// The kind of a driver or subscriber service.
enum class ServiceType : uint32_t
{
    Undefined = 0,
    Logging = 1,
    Generator = 2,
    RtpProxy = 3,
    SharedMem = 4,
    Aes67 = 5,
    SysAudio = 6,
    Velorum = 7,
    HttpStreamer = 8,
    VoiceRecognition = 9,
    Meter = 10,
};

// The test mode of a channel; 11 is unused.
enum class ETestMode : uint32_t
{
    Off = 0,
    Tone = 1,
    Loop = 2,
    LoopAndTone = 3,
    LoopBack = 4,
    Tone2 = 5,
    LoopAndTone2 = 6,
    ToneServer = 7,
    Tone2Server = 8,
    ToneAll = 9,
    Tone2All = 10,
    PlayAudioFile = 12,
    NotSet = 255,
};

extern const cmn::EnumConvert<SystemName>& SYSTEM_NAME_CONV;
extern const cmn::EnumConvert<ServiceType>& SERVICE_TYPE_CONV;
extern const cmn::EnumConvert<ETestMode>& TEST_MODE_CONV;
// Defaults: value None, text "None".
extern const cmn::Bimap<DeviceType, std::wstring>& DEVICE_TYPE_CONV;

// Any value but Disconnected and Connected gives "NotConfigured".
const std::wstring& ClientConnectionStateToStr(ClientConnectionState state);
// "Connected" and "Disconnected"; every other text, "NotConfigured" and the empty text among them, gives
// NotConfigured.
ClientConnectionState StrToClientConnectionState(std::wstring_view text);
// Only "Connected" and "Disconnected" give a value.
std::optional<ClientConnectionState>
StrOptToClientConnectionStateOpt(const std::optional<std::wstring>& text);

// How readers of link states convert them: the default for an absent or non-text member, and the two
// conversions.
struct ClientConnectionStateConverter
{
    ClientConnectionState defaultValue;
    const wchar_t* defaultText;
    const std::wstring& (*toStr)(ClientConnectionState);
    ClientConnectionState (*fromStr)(std::wstring_view);
};
extern const ClientConnectionStateConverter ClientConnectionStateString;

const std::wstring& SystemNameToStr(SystemName name);
SystemName StrToSystemName(std::wstring_view text);
// The system this build runs on.
SystemName GetSystemName();

const std::wstring& DeviceTypeToStr(DeviceType type);
DeviceType StrToDeviceType(std::wstring_view text);
std::optional<DeviceType> StrToDeviceTypeOpt(std::wstring_view text);
std::optional<DeviceType> StrOptToDeviceTypeOpt(const std::optional<std::wstring>& text);
DeviceType StrOptToDeviceType(const std::optional<std::wstring>& text);

std::wstring ServiceTypeToStr(ServiceType type);
ServiceType StrToServiceType(std::wstring_view text);

const std::wstring& TestModeToStr(ETestMode mode);
ETestMode StrToTestMode(std::wstring_view text);
std::optional<ETestMode> StrToTestModeOpt(std::wstring_view text);
std::optional<ETestMode> StrOptToTestModeOpt(const std::optional<std::wstring>& text);

// Every QM4 model except the gateways QM404 and QM407 and the QM406 family.
bool IsDeviceTypeQm4xx(DeviceType type);
bool IsGatewayDevice(DeviceType type);
bool IsVirtualDevice(DeviceType type);
// Desktop, the QM4 intercom models (not QM432) and the SIP proxy and trunk.
bool IsIntercomDevice(DeviceType type);
// This service acting as a recorder, a generator or without a service.
bool IsServiceDevice(DeviceType device, ServiceType service);
// A recorder only takes audio in and a generator only gives audio out; swapped sets the two one-way kinds
// the other way round. Every other kind does both.
bool IsAudioInputPresent(ServiceType type, bool swapped);
bool IsAudioOutputPresent(ServiceType type, bool swapped);
// Loop, LoopAndTone and LoopAndTone2; LoopBack is not a loop.
bool IsTestModeLoop(ETestMode mode);
// No circular configuration exists in this product.
bool IsCircularDefined();

}  // namespace Velorum::Core
