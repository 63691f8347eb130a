/*
 * Converts the RTP configuration to and from one flat JSON object. Addresses travel as text, while
 * queue delays and the sync scheme pass through helper objects that own their JSON form. GetToJson
 * and SetFromJson use the same member names, so a name changed in one must change in the other.
 * SetFromJson assigns in stages, so the order of its reads decides what has changed when one of
 * them throws.
 */
#include "peer/client_rtp_params.h"

#include "peer/rtp_queue_data.h"
#include "peer/stream_sync_scheme.h"

#include <cstdint>

namespace Velorum::Core {

namespace {

// An unset address becomes an empty text, which ReadAddress turns back into an unset address.
std::wstring AddressText(const Network::SockAddr& address)
{
    return address.IsSet() ? address.ToString() : std::wstring();
}

// "host:port"; an empty text, or one without a port, leaves the address unset.
Network::SockAddr ReadAddress(const JSON::Value& in, std::wstring_view key)
{
    Network::SockAddr address;
    const std::wstring text = in.TryGet<std::wstring>(key, {});
    if (!text.empty()) {
        address.Set(text);
    }
    return address;
}

}  // namespace

// Over TCP the answer is false whatever the addresses and pipe ids hold.
bool ClientRtpParams::IsEmpty() const
{
    if (useTcp) {
        return false;
    }
    return !(receiveTransport.IsValid() && sendTransport.IsValid());
}

void ClientRtpParams::GetToJson(JSON::Value& out) const
{
    out[L"ServerIpAddress1"] = AddressText(sendTransport.addr1);
    out[L"ServerIpAddress2"] = AddressText(sendTransport.addr2);
    out[L"ClientIpAddress1"] = AddressText(receiveTransport.addr1);
    out[L"ClientIpAddress2"] = AddressText(receiveTransport.addr2);

    RtpQueueData queue;
    // The signed delays are cast to the queue's unsigned fields, so -1 would be written as
    // 4294967295.
    queue.RecvDelay = static_cast<uint32_t>(delay);
    queue.RecvDelayMax = static_cast<uint32_t>(delayMax);
    queue.GetToJson(out[L"RtpQueueParams"]);

    format.GetToJson(out[L"RtpFormat"]);
    if (frameLengthMs) {
        out[L"RtpAudioDataLength"] = *frameLengthMs;
    }
    out[L"UseTcp"] = useTcp;
    out[L"TcpAudioSendPipeId"] = sendTransport.pipeId;
    out[L"TcpAudioRecvPipeId"] = receiveTransport.pipeId;
    RtpIoStreamSyncScheme(Network::RtpIoStreamSyncScheme{syncScheme, resamplerType})
        .GetToJson(out[L"RtpIoSyncParams"]);
    out[L"RtpSyncProtocolVersion"] = static_cast<uint32_t>(syncProtocolVersion);
}

bool ClientRtpParams::SetFromJson(const JSON::Value& in)
{
    // Both addresses of a transport are read before either is assigned, so a throw here leaves the
    // old pair intact.
    const Network::SockAddr server1 = ReadAddress(in, L"ServerIpAddress1");
    const Network::SockAddr server2 = ReadAddress(in, L"ServerIpAddress2");
    sendTransport.addr1 = server1;
    sendTransport.addr2 = server2;
    const Network::SockAddr client1 = ReadAddress(in, L"ClientIpAddress1");
    const Network::SockAddr client2 = ReadAddress(in, L"ClientIpAddress2");
    receiveTransport.addr1 = client1;
    receiveTransport.addr2 = client2;

    useTcp = in.TryGet<bool>(L"UseTcp", false);
    sendTransport.pipeId = in.TryGet<std::wstring>(L"TcpAudioSendPipeId", {});
    receiveTransport.pipeId = in.TryGet<std::wstring>(L"TcpAudioRecvPipeId", {});

    RtpQueueData queue;
    if (const JSON::Value* member = in.FindEx(L"RtpQueueParams").second) {
        queue.SetFromJson(*member);
    }
    delay = static_cast<int32_t>(queue.RecvDelay);
    delayMax = static_cast<int32_t>(queue.RecvDelayMax);

    RtpIoStreamSyncScheme sync;
    if (const JSON::Value* member = in.FindEx(L"RtpIoSyncParams").second) {
        sync.SetFromJson(*member);
    } else {
        // Without the member the scheme is still read, from an empty object, so its own reader
        // settles the values; the queue above just keeps its constructed ones.
        sync.SetFromJson(JSON::Object());
    }
    syncScheme = sync.Scheme;
    resamplerType = sync.ResamplerType;

    // If this throws, the transports, delays and sync scheme are already new, while the frame
    // length and protocol version are still old.
    format.SetFromJson(in[L"RtpFormat"]);

    frameLengthMs.reset();
    if (const JSON::Value* member = in.FindEx(L"RtpAudioDataLength").second) {
        frameLengthMs = static_cast<unsigned int>(*member);
    }

    syncProtocolVersion =
        static_cast<Network::RtpSyncProtocolVersion>(in.TryGet<int>(L"RtpSyncProtocolVersion", 0));
    return true;
}

}  // namespace Velorum::Core
