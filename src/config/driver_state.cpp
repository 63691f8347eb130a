/*
 * Turns what a driver reports about itself into JSON and back, and derives the RTP parameters for
 * the stream with the active server. DriverState chooses its specific part by service type and
 * passes it the same JSON object: an abonent list, the server-link state, or nothing. Some writers
 * clear that object first, so the order of the writing calls matters. Reading changes members in
 * place, so a false result or an exception can leave a state partly read. For the server link,
 * ShouldReconfigureRtp compares two states and GetClientRtpParams combines the agreed stream with
 * the driver's settings.
 */
#include "config/driver_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

namespace quillon {

using Velorum::Core::ServiceType;

namespace {

// The transports hold their delays as signed 32-bit milliseconds.
int32_t SaturatedDelay(uint64_t ms)
{
    // The minimum is taken in 64 bits, before the cast: 4000000000 ms becomes 2147483647 instead
    // of turning negative.
    return static_cast<int32_t>(std::min<uint64_t>(ms, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- abonents ----

template <typename T> void AbonentDataT<T>::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"InputGain"] = static_cast<double>(InputGain);
    out[L"OutputGain"] = static_cast<double>(OutputGain);
    out[L"Name"] = Name;
    // The settings write into the same object as the gains and the name, so clearing has to come
    // before all of them.
    Settings.GetToJson(out);
    out[L"Running"] = Running;
}

template <typename T> bool AbonentDataT<T>::SetFromJson(const JSON::Value& in)
{
    InputGain = in.TryGet<float>(L"InputGain", 0.0f);
    OutputGain = in.TryGet<float>(L"OutputGain", 0.0f);
    Name = in.TryGet<std::wstring>(L"Name", L"SVC");
    Running = false;  // the driver's to say
    // Gains and name are already replaced here, so an exception from the settings leaves this
    // record half read.
    return Settings.SetFromJson(in);
}

template <typename T> bool AbonentDataT<T>::operator==(const AbonentDataT& other) const
{
    // The tolerance covers the input gain alone: 0 and 5e-8 are equal as input gains but differ as
    // output gains.
    return Settings == other.Settings && Name == other.Name &&
           std::fabs(InputGain - other.InputGain) < 1e-7f && OutputGain == other.OutputGain;
}

template <typename T> void DriverSpecificStateT<T>::GetToJson(JSON::Value& out) const
{
    // Replaces this one member and leaves the rest of out alone. An empty list still writes the
    // member, because SetFromJson takes its absence as a failure.
    JSON::Value& abonents = out[L"Abonents"];
    abonents.Clear();
    abonents.SetTypeArray();
    abonents.SetArraySize(Abonents.size(), JSON::ObjectType_t::Object);
    for (size_t i = 0; i < Abonents.size(); ++i) {
        Abonents[i].GetToJson(abonents[static_cast<unsigned long>(i)]);
    }
}

template <typename T> bool DriverSpecificStateT<T>::SetFromJson(const JSON::Value& in)
{
    Abonents.clear();
    const JSON::Value* abonents = in.FindEx(L"Abonents").second;
    if (abonents == nullptr) {
        return false;
    }
    try {
        const size_t count = abonents->ArraySize();
        for (size_t i = 0; i < count; ++i) {
            // Each entry starts from a new record and joins the list after it is read completely.
            // If the third of five raises, the first two stay and the result is false.
            AbonentDataT<T> abonent;
            // The settings' own result is not consulted: only an exception makes an abonent unreadable.
            abonent.SetFromJson((*abonents)[static_cast<unsigned long>(i)]);
            Abonents.push_back(std::move(abonent));
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The member templates are defined in this source file, so other sources link against these
// instantiations. A further settings type needs its own pair of lines here.
template class AbonentDataT<LoggingDriverInfo>;
template class AbonentDataT<GeneratorDriverInfo>;
template class AbonentDataT<RtpProxyDriverInfo>;
template class DriverSpecificStateT<LoggingDriverInfo>;
template class DriverSpecificStateT<GeneratorDriverInfo>;
template class DriverSpecificStateT<RtpProxyDriverInfo>;

// ---- server link ----

void VelorumSpecificState::GetToJson(JSON::Value& out) const
{
    ConnectionState::GetToJson(out);
    RtpFormat.GetToJson(out[L"RtpFormat"]);
    RtpIoSyncParams.GetToJson(out[L"RtpIoSyncParams"]);
    RtpQueueParams.GetToJson(out[L"RtpQueueParams"]);
}

bool VelorumSpecificState::SetFromJson(const JSON::Value& in)
{
    // On failure the RTP members below keep their earlier values.
    if (!ConnectionState::SetFromJson(in)) {
        return false;
    }
    RtpAudioPacketDataLength = in.TryGet<unsigned int>(L"RtpAudioPacketDataLength", 1);
    // A missing member raises here, after the connection part and the packet length have already
    // been replaced.
    RtpFormat.SetFromJson(in[L"RtpFormat"]);
    RtpIoSyncParams.SetFromJson(in[L"RtpIoSyncParams"]);
    StreamingProtocol = Velorum::Core::StreamingProtocol::RtpOverUdp;
    const std::wstring protocol = in.TryGet<std::wstring>(L"StreamingProtocol", {});
    // The match is exact; a missing member or other text means UDP.
    if (protocol == L"RtpOverTcp") {
        StreamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    }
    // Missing queue members take the record's defaults, not what this state held before.
    RtpQueueParams = Velorum::Core::RtpQueueData();
    if (const JSON::Value* queue = in.FindEx(L"RtpQueueParams").second) {
        RtpQueueParams.SetFromJson(*queue);
    }
    return true;
}

bool VelorumSpecificState::operator==(const VelorumSpecificState& other) const
{
    // The casts select the base class comparison; comparing the objects themselves would call this
    // operator again without end.
    return static_cast<const ConnectionState&>(*this) == static_cast<const ConnectionState&>(other) &&
           RtpFormat == other.RtpFormat && RtpIoSyncParams == other.RtpIoSyncParams &&
           RtpAudioPacketDataLength == other.RtpAudioPacketDataLength &&
           RtpQueueParams == other.RtpQueueParams;
}

bool VelorumSpecificState::ShouldReconfigureRtp(const VelorumSpecificState& other) const
{
    // StreamingProtocol counts here but not in operator==, so two states that compare equal can
    // still need a rebuild.
    return RtpFormat != other.RtpFormat || !(RtpQueueParams == other.RtpQueueParams) ||
           !(RtpIoSyncParams == other.RtpIoSyncParams) ||
           RtpAudioPacketDataLength != other.RtpAudioPacketDataLength ||
           StreamingProtocol != other.StreamingProtocol || !(RtpA == other.RtpA) || !(RtpB == other.RtpB) ||
           ActiveServer != other.ActiveServer;
}

std::optional<Velorum::Core::ClientRtpParams>
VelorumSpecificState::GetClientRtpParams(const VelorumDriverInfo& settings) const
{
    Velorum::Core::ClientRtpParams params;
    params.name = settings.DriverId;
    params.receiveEnabled = Velorum::Core::IsAudioInputPresent(settings.GetServiceType(), false);
    params.sendEnabled = Velorum::Core::IsAudioOutputPresent(settings.GetServiceType(), false);

    params.format = RtpFormat;
    // The channel count comes from the driver's own format; the rest of the format is the one
    // agreed with the server.
    params.format.SetNumberOfChannels(settings.Format.GetNumberOfChannels());

    // The delay covers at least four of the driver's frames, and the maximum is at least twice the
    // delay. With RecvDelay 60, RecvDelayMax 120 and 20 ms frames, the results are 80 and 160. The
    // 64-bit factors keep the products from wrapping for large settings.
    const uint64_t delay =
        std::max<uint64_t>(RtpQueueParams.RecvDelay, uint64_t{4} * settings.AudioFrameLength);
    const uint64_t delayMax = std::max<uint64_t>(RtpQueueParams.RecvDelayMax, uint64_t{2} * delay);
    for (Network::RtpTransportInfo* transport : {&params.receiveTransport, &params.sendTransport}) {
        transport->delay = SaturatedDelay(delay);
        transport->delayMax = SaturatedDelay(delayMax);
    }

    // Over TCP the transports get no addresses or ports here, so an unknown server port does not
    // prevent a result.
    if (StreamingProtocol == Velorum::Core::StreamingProtocol::RtpOverTcp) {
        params.useTcp = true;
        params.receiveTransport.useTcp = true;
        params.sendTransport.useTcp = true;
    } else {
        // A role other than A selects server B, for the port here and for the send addresses
        // below.
        const bool serverA = ActiveServer == Redundancy::RedundancyRole::A;
        const Velorum::Core::PeerRtpParams& peer = serverA ? RtpA : RtpB;
        if (!peer.PeerRtpPort || *peer.PeerRtpPort == 0) {
            return std::nullopt;
        }
        params.receiveTransport.Init(settings.SelfIpAddr1, settings.SelfIpAddr2, settings.SelfRtpPort);
        params.sendTransport.Init(serverA ? settings.ServerIpAddrA1 : settings.ServerIpAddrB1,
                                  serverA ? settings.ServerIpAddrA2 : settings.ServerIpAddrB2,
                                  *peer.PeerRtpPort);
    }

    // The packet length is the stream's; the driver's AudioFrameLength affects just the delays
    // above.
    params.frameLengthMs = RtpAudioPacketDataLength;
    params.syncScheme = RtpIoSyncParams.Scheme;
    params.resamplerType = RtpIoSyncParams.ResamplerType;
    params.payloadProtocolVersion = settings.RtpProtocolVersion;
    params.syncProtocolVersion =
        static_cast<Network::RtpSyncProtocolVersion>(settings.RtpSyncProtocolVersion);
    return params;
}

// ---- the state ----

void DriverState::GetToJson(JSON::Value& out) const
{
    // The server-link state empties the object before it writes, so the common members come after it.
    std::visit(
        [&](const auto& specific) {
            // The empty alternative has no GetToJson, so it must be excluded at compile time.
            if constexpr (!std::is_same_v<std::decay_t<decltype(specific)>, std::monostate> &&
                          !std::is_same_v<std::decay_t<decltype(specific)>,
                                          DriverSpecificStateT<GeneratorDriverInfo>>) {
                specific.GetToJson(out);
            }
        },
        Specific);
    out[L"DriverId"] = DriverId;
    out[L"Type"] = Velorum::Core::ServiceTypeToStr(Type);
    out[L"Active"] = Active;
}

bool DriverState::SetFromJson(const JSON::Value& in)
{
    DriverId = in.TryGet<std::wstring>(L"DriverId", {});
    Type = Velorum::Core::StrToServiceType(in.TryGet<std::wstring>(L"Type", L"Undefined"));
    Active = in.TryGet<bool>(L"Active", false);
    switch (Type) {
    case ServiceType::RtpProxy:
        // Emplacing discards the previous specific state before reading, so after a failure the
        // old one is gone and the new one holds what was read so far.
        return Specific.emplace<DriverSpecificStateT<RtpProxyDriverInfo>>().SetFromJson(in);
    case ServiceType::Velorum:
        return Specific.emplace<VelorumSpecificState>().SetFromJson(in);
    case ServiceType::Logging:
        return Specific.emplace<DriverSpecificStateT<LoggingDriverInfo>>().SetFromJson(in);
    default:
        Specific.emplace<std::monostate>();
        return true;
    }
}

bool DriverState::operator==(const DriverState& other) const
{
    // The variants are equal when both hold the same alternative and its own comparison agrees.
    return DriverId == other.DriverId && Type == other.Type && Active == other.Active &&
           Specific == other.Specific;
}

}  // namespace quillon
