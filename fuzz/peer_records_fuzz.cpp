// libFuzzer target: any JSON (through the common parser) into every reader of the peer records, then
// what each record writes must read again the same. Only the documented reading errors may be thrown:
// a link state record given no object, and the client RTP parameters' required members and audio
// format. Every text and number of the input also goes through the enumeration tables and the device
// rules. Address texts are made numeric first, so that no input makes the reader ask a name server.
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "peer/client_rtp_params.h"
#include "peer/connection_info.h"
#include "peer/connection_state.h"
#include "peer/device_version.h"
#include "peer/peer_types.h"
#include "peer/redundancy_types.h"
#include "peer/rtp_queue_data.h"
#include "peer/server_operation_state.h"
#include "peer/server_redundancy_config.h"
#include "peer/stream_sync_scheme.h"
#include "peer/streaming_protocol.h"
#include "peer/vel_device_capabilities.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace Velorum::Core;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool IsObject(const JSON::Value& value)
{
    return value.Type() == JSON::ObjectType_t::Object;
}

JSON::Value Reparsed(const JSON::Value& written)
{
    JSON::Value parsed;
    Check(JSON::Value::Parse(written.GetString(), parsed));
    return parsed;
}

// Reads in, writes the record and reads that back into a fresh record, which must equal the first.
template <typename T> void RoundTrip(const JSON::Value& in)
{
    T record;
    Check(record.SetFromJson(in));
    JSON::Value written = JSON::Object();
    record.GetToJson(written);
    T again;
    Check(again.SetFromJson(Reparsed(written)));
    Check(again == record);
}

void ConnectionStateRecord(const JSON::Value& in)
{
    ConnectionState state;
    try {
        Check(state.SetFromJson(in));
    } catch (const JSON::Exception&) {
        Check(!IsObject(in));
        return;
    }
    Check(state.OverallConnState != ClientConnectionState::NotConfigured);
    JSON::Value written;
    state.GetToJson(written);
    ConnectionState again;
    Check(again.SetFromJson(Reparsed(written)));
    Check(again == state);
}

void RedundancyConfigRecord(const JSON::Value& in)
{
    Redundancy::ServerRedundancyConfig config;
    Check(config.SetFromJson(in));
    JSON::Value written;
    config.GetToJson(written);
    Redundancy::ServerRedundancyConfig again;
    Check(again.SetFromJson(Reparsed(written)));
    // The port is read as a signed number: a negative one comes back as the default.
    if (config.RedundancyServerPort <= INT32_MAX) {
        Check(again == config);
    }
}

// Replaces a host that is no dotted IPv4 address, so that reading never resolves a name.
void MakeAddressNumeric(JSON::Value& object, const wchar_t* key)
{
    JSON::Value* member = object.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
        return;
    }
    const std::wstring whole = static_cast<const std::wstring&>(*member);
    const std::wstring_view text(whole.c_str());  // the reader stops at a NUL as well
    const size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos) {
        return;
    }
    in_addr address{};
    if (inet_pton(AF_INET, text::UTF16_UTF8(text.substr(0, colon)).c_str(), &address) != 1) {
        *member = L"127.0.0.1" + std::wstring(text.substr(colon));
    }
}

void ClientRtpParamsRecord(const JSON::Value& input)
{
    JSON::Value in = input;
    if (IsObject(in)) {
        for (const wchar_t* key :
             {L"ServerIpAddress1", L"ServerIpAddress2", L"ClientIpAddress1", L"ClientIpAddress2"}) {
            MakeAddressNumeric(in, key);
        }
    }
    ClientRtpParams params;
    try {
        Check(params.SetFromJson(in));
    } catch (const JSON::Exception&) {
        return;
    } catch (const std::invalid_argument&) {  // the audio format's Opus bit rate
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    (void)params.IsEmpty();
    // What it writes reads again without an error.
    JSON::Value written;
    params.GetToJson(written);
    ClientRtpParams again;
    Check(again.SetFromJson(Reparsed(written)));
    Check(again.format == params.format && again.frameLengthMs == params.frameLengthMs);
}

void Texts(const std::wstring& text)
{
    if (const auto device = StrToDeviceTypeOpt(text)) {
        Check(DeviceTypeToStr(*device) == text && StrToDeviceType(text) == *device);
    } else {
        Check(StrToDeviceType(text) == DeviceType::None);
    }
    if (const auto mode = StrToTestModeOpt(text)) {
        Check(TestModeToStr(*mode) == text);
    }
    if (const auto protocol = StrToStreamingProtocolOpt(text)) {
        Check(StreamingProtocolToStr(*protocol) == text);
    }
    if (const auto type = StrOptToStretchBufferTypeOpt(text)) {
        Check(StretchBufferTypeToStr(*type) == text);
    }
    if (const auto state = StrOptToClientConnectionStateOpt(text)) {
        Check(ClientConnectionStateToStr(*state) == text);
    }
    if (const auto role = Redundancy::Str2RedundancyRoleOpt(text)) {
        Check(Redundancy::RedundancyRole2Str(*role) == text);
    }
    (void)StrToClientConnectionState(text);
    (void)ServiceTypeToStr(StrToServiceType(text));
    (void)SystemNameToStr(StrToSystemName(text));
    (void)Redundancy::ServerOpState2Str(Redundancy::Str2ServerOpState(text));
    (void)Redundancy::ServicesControl2Str(Redundancy::Str2ServicesControl(text));
    (void)Redundancy::ServerOpMode2Str(Redundancy::Str2ServerOpMode(text));
    (void)Redundancy::RedundancyConnState2Str(Redundancy::Str2RedundancyConnState(text));
}

void Number(int64_t number)
{
    const auto raw = static_cast<uint32_t>(number);
    const auto device = static_cast<DeviceType>(raw);
    (void)DeviceTypeToStr(device);
    (void)IsIntercomDevice(device);
    (void)IsServiceDevice(device, static_cast<ServiceType>(raw >> 8));
    (void)TestModeToStr(static_cast<ETestMode>(raw));
    (void)ClientConnectionStateToStr(static_cast<ClientConnectionState>(raw));
    (void)Redundancy::ServerOpState2Str(static_cast<Redundancy::ServerRunningState>(raw));
    (void)Redundancy::RedundancyConnState2Str(static_cast<Redundancy::RedundancyConnectionState>(raw));
    (void)StretchBufferTypeVelServerToDsp(static_cast<StretchBufferType>(raw), device);

    // Each device accepts its own default pair under the legacy protocol.
    const RtpIoStreamSyncScheme pair(device);
    Check(RtpIoStreamSyncScheme::IsSupportedByDevice(device, pair.Scheme, pair.ResamplerType,
                                                     Network::RtpSyncProtocolVersion::Legacy));
    const auto resamplers = GetSupportedResamplers(device, static_cast<Network::RtpSyncProtocolVersion>(raw));
    Check(!resamplers.empty() && resamplers.size() <= 9);
    const auto made = RtpIoStreamSyncScheme::Create(device, (raw & 1) != 0, (raw & 2) != 0,
                                                    static_cast<dsp::AudioResamplerType>(raw >> 16));
    (void)made.ResolveClientStretchBufferType(static_cast<Network::RtpSyncProtocolVersion>(raw));
}

// Every text and integer of the tree, up to a bound.
void Walk(const JSON::Value& value, unsigned& budget)
{
    if (budget == 0) {
        return;
    }
    --budget;
    switch (value.Type()) {
    case JSON::ObjectType_t::String:
        Texts(static_cast<const std::wstring&>(value));
        break;
    case JSON::ObjectType_t::Integer:
        Number(static_cast<long>(value));
        break;
    case JSON::ObjectType_t::Object:
        value.EnumSubObjects([&](const std::wstring& key, const JSON::Value& member) {
            Texts(key);
            Walk(member, budget);
        });
        break;
    case JSON::ObjectType_t::Array:
        for (size_t i = 0; i < value.ArraySize() && budget != 0; ++i) {
            Walk(value[static_cast<unsigned long>(i)], budget);
        }
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value in;
    if (!JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), in)) {
        return 0;
    }
    RoundTrip<ConnectionInfo>(in);
    RoundTrip<PeerRtpParams>(in);
    RoundTrip<DeviceVersion>(in);
    RoundTrip<VelDeviceCapabilities>(in);
    RoundTrip<RtpIoStreamSyncScheme>(in);
    RoundTrip<StretchBufferParams>(in);
    RoundTrip<RtpQueueData>(in);
    RoundTrip<Redundancy::ServerOperationState>(in);
    ConnectionStateRecord(in);
    RedundancyConfigRecord(in);
    ClientRtpParamsRecord(in);
    unsigned budget = 256;
    Walk(in, budget);
    return 0;
}
