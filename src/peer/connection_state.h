#pragma once

#include "common/json/json_value.h"
#include "peer/peer_types.h"
#include "peer/redundancy_types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Velorum::Core {

// The RTP endpoint of one server as the service learned it; each part may be unknown.
struct PeerRtpParams
{
    std::optional<std::wstring> PeerRtpIpAddr0;
    std::optional<std::wstring> PeerRtpIpAddr1;
    std::optional<uint16_t> PeerRtpPort;

    bool operator==(const PeerRtpParams&) const = default;

    // Replaces out with an object of the known parts.
    void GetToJson(JSON::Value& out) const;
    // A member that is absent or of the wrong kind makes its part unknown. Always true.
    bool SetFromJson(const JSON::Value& in);
};

// The state of the four TCP links to servers A and B (two each), their summaries, the RTP endpoints of
// both servers and which one is active. The summaries follow the links: a server is Connected when
// either of its links is, overall when either server is; they are never NotConfigured.
class ConnectionState
{
public:
    ConnectionState();

    // Clears out and writes every member, the states as texts.
    virtual void GetToJson(JSON::Value& out) const;
    // Reads the links (Disconnected when absent or not a text), the endpoints that are present (an absent
    // one keeps its content) and the active server, then recomputes the summaries; the summaries in the
    // input are ignored. Throws JSON::Exception for a value that is not an object.
    virtual bool SetFromJson(const JSON::Value& in);
    virtual ~ConnectionState() = default;

    ConnectionState(const ConnectionState&) = default;
    ConnectionState& operator=(const ConnectionState&) = default;

    void SetOverallConnectionState();

    // The active server's endpoint; null while no server is connected.
    const PeerRtpParams* GetPeerRtpParams() const;
    PeerRtpParams* GetPeerRtpParams();

    bool operator==(const ConnectionState& other) const;
    bool operator!=(const ConnectionState& other) const { return !(*this == other); }

    ClientConnectionState OverallConnState = ClientConnectionState::Disconnected;
    ClientConnectionState ConnectionStateA = ClientConnectionState::Disconnected;
    ClientConnectionState ConnectionStateB = ClientConnectionState::Disconnected;
    ClientConnectionState ConnectionStateA0 = ClientConnectionState::NotConfigured;
    ClientConnectionState ConnectionStateA1 = ClientConnectionState::NotConfigured;
    ClientConnectionState ConnectionStateB0 = ClientConnectionState::NotConfigured;
    ClientConnectionState ConnectionStateB1 = ClientConnectionState::NotConfigured;
    Redundancy::RedundancyRole ActiveServer = Redundancy::RedundancyRole::A;
    PeerRtpParams RtpA;
    PeerRtpParams RtpB;
};

}  // namespace Velorum::Core
