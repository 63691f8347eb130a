#pragma once

#include "common/json/json_value.h"
#include "rtp/rtp_io_info.h"
#include "storage/value_base.h"

namespace Velorum::Core {

// The RTP configuration of the service's stream with a server, in the form the peer protocol and the
// storage keep it: the server (send) and client (receive) addresses, UDP or a TCP pipe, the receive
// delays, the format and frame length, the sync scheme and the sync protocol version. Members of the
// I/O configuration outside that form keep their defaults.
class ClientRtpParams : public Network::RtpIoInfo
{
public:
    ClientRtpParams() = default;
    ClientRtpParams(const ClientRtpParams&) = default;
    ClientRtpParams& operator=(const ClientRtpParams&) = default;
    virtual ~ClientRtpParams() = default;

    // Over UDP, empty unless both the receive and the send transport have an address.
    virtual bool IsEmpty() const;

    bool operator==(const ClientRtpParams& other) const { return Network::RtpIoInfo::operator==(other); }
    bool operator!=(const ClientRtpParams& other) const { return !(*this == other); }

    void GetToJson(JSON::Value& out) const;
    // Lenient for every member but two: throws JSON::Exception when in is no object, when "RtpFormat" is
    // missing and when "RtpAudioDataLength" is present but no integer of 0 .. 2^32 - 1; the audio format's
    // own reading errors pass on as well. The members read before the failing one keep their new values.
    // Host names in the addresses are resolved.
    bool SetFromJson(const JSON::Value& in);
};

inline constexpr wchar_t ClientRtpParamsTypeId[] = L"ClientRtpParams";
using ClientRtpParamsValue = Storage::Value<ClientRtpParams, ClientRtpParamsTypeId, true>;

}  // namespace Velorum::Core
