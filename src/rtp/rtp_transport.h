#pragma once

#include "dsp/resample/direct_resampler.h"
#include "media/formats/audio_format.h"
#include "net/sock_addr.h"
#include "rtp/rtp_sync_scheme.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Network {

class PacketPipeManager;

// Selects a stream's payload numbering and packing: 0 legacy PCM types (24-bit big-endian), 1 standard
// PCM types, 2 type 80 for every format, 3 adds Opus (81), 4 and 5 add compressed PCM (82). Above 5 a
// version gives no payload type and no valid format.
using RtpPayloadProtocolVersion = uint32_t;
inline constexpr RtpPayloadProtocolVersion RtpPayloadProtocolVersionMax = 5;

// The largest RTP payload of a UDP stream, and of a format whose size nothing bounds.
inline constexpr uint64_t RtpMaxUdpBlockBytes = 1420;
inline constexpr uint64_t RtpMaxOtherBlockBytes = 1460;

// Where a stream leaves or arrives: two UDP endpoints (one per network) or a packet pipe of a JSON/TCP
// link, with the receive-delay window and the UDP send mode.
struct RtpTransportInfo
{
    // Each non-empty address is resolved and set with its port, an empty one cleared; then UDP. The pipe
    // id and the other fields stay.
    void Init(const std::wstring& address1, const std::wstring& address2, int port);
    void Init(const std::wstring& address1, const std::wstring& address2, int port1, int port2);
    // Over TCP through the pipe of that id; both addresses cleared.
    void Init(PacketPipeManager* manager, const std::wstring& id);

    // Over TCP: a manager and a pipe id; over UDP: either address set.
    bool IsValid() const;

    // The send mode and the send-queue length take no part.
    bool operator==(const RtpTransportInfo& other) const;
    bool operator!=(const RtpTransportInfo& other) const { return !(*this == other); }

    SockAddr addr1;                            // endpoint on the first network
    SockAddr addr2;                            // endpoint on the second (redundant) network
    bool syncSend = true;                      // send each datagram at once rather than through the queue
    int32_t sendQueueLength = 100;             // datagrams the send queue holds
    bool useTcp = false;                       // binary frames through a packet pipe instead of UDP
    PacketPipeManager* pipeManager = nullptr;  // not owned
    std::wstring pipeId;
    int32_t delay = 5;     // receive stretch buffer's target fill, ms
    int32_t delayMax = 9;  // receive stretch buffer's size, ms
};

// A stream's transport with everything its packetizers need.
struct RtpTransportContext : RtpTransportInfo
{
    // The longest RTP packet (or frame) a receiver or sender sets memory aside for; a longer one is a
    // mistaken setting, refused.
    static constexpr uint64_t kMaxPacketSeconds = 10;

    bool operator==(const RtpTransportContext& other) const;
    bool operator!=(const RtpTransportContext& other) const { return !(*this == other); }

    // 1420 / (bytes per sample x channels) for PCM; empty for a compressed format and for a PCM format
    // without channels.
    std::optional<uint64_t> CalculateMaxPcmSamplesPerUdpPacket() const;
    // Frames of the RTP frame length at the format's rate; empty without a frame length.
    std::optional<uint64_t> GetFrameLengthSamples() const;
    // Frames one RTP packet carries: from the Opus or compressed-PCM parameters when the format has them,
    // else from the frame length; empty when neither says (an Opus frame size without a duration too).
    std::optional<uint64_t> CalculatePacketSizeSamples() const;
    // The largest RTP payload in bytes a sender of this stream produces.
    uint64_t GetMaxRtpBlockLengthBytes() const;
    // For logs: "[<codec>], transport=UDP, protocol=5, sync=[NoSync:Bez6]" and ", rtp_frame=[5ms]".
    std::wstring GetTransportDescriptionString() const;

    RtpPayloadProtocolVersion payloadProtocolVersion = 5;
    RtpSyncProtocolVersion syncProtocolVersion = RtpSyncProtocolVersion::Ver1;
    media::AudioFormat format;
    std::optional<uint32_t> frameLengthMs;
    // Used instead of the type derived from the format.
    std::optional<uint16_t> payloadType;
    RtpSyncScheme syncScheme = RtpSyncScheme::NoSync;
    dsp::AudioResamplerType resamplerType = dsp::AudioResamplerType::Bez6;
};

}  // namespace Network
