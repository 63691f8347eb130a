/*
 * Keeps the state of four links and derives from it one summary per server and one overall.
 * Changes to the public link fields do not reach the summaries until SetOverallConnectionState
 * runs; SetFromJson calls it itself. GetPeerRtpParams relies on the overall summary, so it must be
 * current before an endpoint is asked for.
 */
#include "peer/connection_state.h"

#include "peer/json_member.h"

namespace Velorum::Core {

namespace {

// An absent state takes the table's default, not the NotConfigured that a newly constructed object
// holds.
ClientConnectionState ReadLinkState(const JSON::Value& in, std::wstring_view key)
{
    const auto text = ReadOptionalText(in, key);
    return text ? ClientConnectionStateString.fromStr(*text) : ClientConnectionStateString.defaultValue;
}

// Anything but Connected counts as Disconnected: Connected with NotConfigured gives Connected, and
// two NotConfigured links give Disconnected.
ClientConnectionState Summary(ClientConnectionState first, ClientConnectionState second)
{
    const bool connected =
        first == ClientConnectionState::Connected || second == ClientConnectionState::Connected;
    return connected ? ClientConnectionState::Connected : ClientConnectionState::Disconnected;
}

}  // namespace

void PeerRtpParams::GetToJson(JSON::Value& out) const
{
    out.Clear();
    // Makes out an object even when no part is known and no member gets written below.
    out.SetTypeObject();
    if (PeerRtpIpAddr0) {
        out[L"PeerRtpIpAddr0"] = *PeerRtpIpAddr0;
    }
    if (PeerRtpIpAddr1) {
        out[L"PeerRtpIpAddr1"] = *PeerRtpIpAddr1;
    }
    if (PeerRtpPort) {
        out[L"PeerRtpPort"] = *PeerRtpPort;
    }
}

bool PeerRtpParams::SetFromJson(const JSON::Value& in)
{
    PeerRtpIpAddr0 = ReadOptionalText(in, L"PeerRtpIpAddr0");
    PeerRtpIpAddr1 = ReadOptionalText(in, L"PeerRtpIpAddr1");
    PeerRtpPort = ReadOptionalMember<unsigned short>(in, L"PeerRtpPort");
    return true;
}

// The ports start as a known 0, not as unknown, so a new state writes "PeerRtpPort" as 0 but
// leaves the addresses out. A plain PeerRtpParams has no port and compares unequal to these.
ConnectionState::ConnectionState()
{
    RtpA.PeerRtpPort = 0;
    RtpB.PeerRtpPort = 0;
}

void ConnectionState::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"OverallConnState"] = ClientConnectionStateToStr(OverallConnState);
    out[L"ConnectionStateA"] = ClientConnectionStateToStr(ConnectionStateA);
    out[L"ConnectionStateB"] = ClientConnectionStateToStr(ConnectionStateB);
    out[L"ConnectionStateA0"] = ClientConnectionStateToStr(ConnectionStateA0);
    out[L"ConnectionStateA1"] = ClientConnectionStateToStr(ConnectionStateA1);
    out[L"ConnectionStateB0"] = ClientConnectionStateToStr(ConnectionStateB0);
    out[L"ConnectionStateB1"] = ClientConnectionStateToStr(ConnectionStateB1);
    RtpA.GetToJson(out[L"RtpA"]);
    RtpB.GetToJson(out[L"RtpB"]);
    out[L"ActiveServer"] = Redundancy::RedundancyRole2Str(ActiveServer);
}

bool ConnectionState::SetFromJson(const JSON::Value& in)
{
    ConnectionStateA0 = ReadLinkState(in, L"ConnectionStateA0");
    ConnectionStateA1 = ReadLinkState(in, L"ConnectionStateA1");
    ConnectionStateB0 = ReadLinkState(in, L"ConnectionStateB0");
    ConnectionStateB1 = ReadLinkState(in, L"ConnectionStateB1");
    bool result = true;
    if (const JSON::Value* rtp = in.Find(L"RtpA")) {
        // The call stands left of && so that it runs whatever the result so far.
        result = RtpA.SetFromJson(*rtp) && result;
    }
    if (const JSON::Value* rtp = in.Find(L"RtpB")) {
        result = RtpB.SetFromJson(*rtp) && result;
    }
    // A missing or unreadable role is taken as "A".
    ActiveServer = Redundancy::Str2RedundancyRole(ReadOptionalText(in, L"ActiveServer").value_or(L"A"));
    SetOverallConnectionState();
    return result;
}

// The server summaries come first because the overall one is built from them. With only B1
// connected, A becomes Disconnected, B Connected and the overall state Connected.
void ConnectionState::SetOverallConnectionState()
{
    ConnectionStateA = Summary(ConnectionStateA0, ConnectionStateA1);
    ConnectionStateB = Summary(ConnectionStateB0, ConnectionStateB1);
    OverallConnState = Summary(ConnectionStateA, ConnectionStateB);
}

// The test is on the overall state, not on the active server's own: with A active and only B
// connected the result is RtpA. The pointer refers to a member, so it lives as long as this object
// and sees later changes.
const PeerRtpParams* ConnectionState::GetPeerRtpParams() const
{
    if (OverallConnState != ClientConnectionState::Connected) {
        return nullptr;
    }
    return ActiveServer == Redundancy::RedundancyRole::A ? &RtpA : &RtpB;
}

PeerRtpParams* ConnectionState::GetPeerRtpParams()
{
    // The cast is allowed because this overload runs on a non-const object.
    return const_cast<PeerRtpParams*>(static_cast<const ConnectionState&>(*this).GetPeerRtpParams());
}

// The summaries are compared as well, so two states with equal links differ if only one had its
// summaries recomputed.
bool ConnectionState::operator==(const ConnectionState& other) const
{
    return OverallConnState == other.OverallConnState && ConnectionStateA == other.ConnectionStateA &&
           ConnectionStateB == other.ConnectionStateB && ConnectionStateA0 == other.ConnectionStateA0 &&
           ConnectionStateA1 == other.ConnectionStateA1 && ConnectionStateB0 == other.ConnectionStateB0 &&
           ConnectionStateB1 == other.ConnectionStateB1 && ActiveServer == other.ActiveServer &&
           RtpA == other.RtpA && RtpB == other.RtpB;
}

}  // namespace Velorum::Core
