#pragma once

#include "config/driver_info.h"
#include "config/json_serializable.h"
#include "media/formats/audio_format.h"
#include "peer/client_rtp_params.h"
#include "peer/connection_state.h"
#include "peer/rtp_queue_data.h"
#include "peer/stream_sync_scheme.h"
#include "peer/streaming_protocol.h"
#include "storage/value_base.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon {

// One subscriber of a multi-subscriber driver as its driver reports it: its name, its settings (members
// of the same JSON object) and its gains, and whether it does its work right now.
template <typename T> class AbonentDataT : public IJsonSerializable
{
public:
    std::wstring Name = L"SVC";
    T Settings;
    float InputGain = 0.0f;
    float OutputGain = 0.0f;
    // "Running": the subscriber's service does its work now (records, plays). Only the driver sets it;
    // the settings' "Active" stays what the user asked for. Read-only: never read from JSON, and no part
    // of the comparison, so that the driver's showing of it is no command.
    bool Running = false;

    // Replaces out.
    void GetToJson(JSON::Value& out) const override;
    // The settings' result; they may raise JSON::Exception.
    bool SetFromJson(const JSON::Value& in) override;
    // Input gains closer than 1e-7 count as equal.
    bool operator==(const AbonentDataT& other) const;
};

// The abonent list of a logger, generator or RTP proxy driver's state.
template <typename T> class DriverSpecificStateT : public IJsonSerializable
{
public:
    std::vector<AbonentDataT<T>> Abonents;

    void GetToJson(JSON::Value& out) const override;
    // False when "Abonents" is missing, or is no array, or an abonent fails to read; the abonents read
    // before stay.
    bool SetFromJson(const JSON::Value& in) override;
    bool operator==(const DriverSpecificStateT& other) const { return Abonents == other.Abonents; }
};

// The state of the server-link driver: its links to the servers A and B and the RTP stream agreed with
// the active server.
class VelorumSpecificState : public IJsonSerializable, public Velorum::Core::ConnectionState
{
public:
    media::AudioFormat RtpFormat;
    uint32_t RtpAudioPacketDataLength = 1;  // ms; not written, reads back as 1
    Velorum::Core::RtpQueueData RtpQueueParams;
    Velorum::Core::RtpIoStreamSyncScheme RtpIoSyncParams;
    Velorum::Core::StreamingProtocol StreamingProtocol =
        Velorum::Core::StreamingProtocol::RtpOverUdp;  // not written

    // The connection state's members, "RtpFormat", "RtpIoSyncParams" and "RtpQueueParams".
    void GetToJson(JSON::Value& out) const override;
    // "RtpFormat" and "RtpIoSyncParams" are required (JSON::Exception).
    bool SetFromJson(const JSON::Value& in) override;
    // StreamingProtocol takes no part.
    bool operator==(const VelorumSpecificState& other) const;

    // Whether a new state needs the RTP path rebuilt: its format, queue, sync, packet length, protocol,
    // either server's RTP endpoint or the active server differ. Link states take no part.
    bool ShouldReconfigureRtp(const VelorumSpecificState& other) const;
    // The client RTP parameters of the stream with the active server; none over UDP while that server's
    // RTP port is unknown or 0. Delays that would overflow saturate.
    std::optional<Velorum::Core::ClientRtpParams> GetClientRtpParams(const VelorumDriverInfo& settings) const;
};

// What one driver is doing, stored under "State#" and its id, in memory only.
class DriverState : public IJsonSerializable
{
public:
    static constexpr wchar_t KeyPrefix[] = L"State#";

    using SpecificState =
        std::variant<std::monostate, VelorumSpecificState, DriverSpecificStateT<LoggingDriverInfo>,
                     DriverSpecificStateT<GeneratorDriverInfo>, DriverSpecificStateT<RtpProxyDriverInfo>>;

    std::wstring DriverId;
    Velorum::Core::ServiceType Type = Velorum::Core::ServiceType::Undefined;
    bool Active = false;
    SpecificState Specific;

    std::wstring GetStorageKey() const { return GetStorageKey(DriverId); }
    static std::wstring GetStorageKey(const std::wstring& driverId) { return KeyPrefix + driverId; }

    // The specific members, then "DriverId", "Type" and "Active"; a generator's state has no specific
    // members.
    void GetToJson(JSON::Value& out) const override;
    // The specific state follows "Type": RTP proxy, server link and logger have one, every other type none.
    bool SetFromJson(const JSON::Value& in) override;
    bool operator==(const DriverState& other) const;
    bool operator!=(const DriverState& other) const { return !(*this == other); }
};

inline constexpr wchar_t DriverStateTypeId[] = L"DriverState";
using DriverStateValue = Storage::Value<DriverState, DriverStateTypeId, true>;

}  // namespace quillon
