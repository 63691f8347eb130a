#pragma once

#include "rtp/rtp_transport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Network {

class Packet;

// Takes the finished packets of an RTP sender in place of its own transport.
class IRtpPacketReceiver
{
public:
    virtual ~IRtpPacketReceiver() = default;

    // One whole RTP datagram, handed over; called on the sender's thread.
    virtual void OnRtpPacket(std::unique_ptr<Packet> packet) = 0;
};

// The configuration of one RTP input/output (a receiver and a sender), as a driver hands it to the RTP
// I/O. The context part holds the stream's format, versions, frame length, payload type and sync scheme
// for both directions; its own transport is what the stored records keep (the TCP flag and the receive
// delays), while the receiver and the sender take their endpoints from the two transports below.
struct RtpIoInfo : RtpTransportContext
{
    // The spare value and the packet sink take no part.
    bool operator==(const RtpIoInfo& other) const;
    bool operator!=(const RtpIoInfo& other) const { return !(*this == other); }

    std::wstring name;  // log name; the "device_id" label of the receiver's and the sender's metrics
    RtpTransportInfo receiveTransport;  // local endpoints the receiver binds, or the receive pipe
    // Remote endpoints the sender sends to, or the send pipe; the sender binds the receive addresses.
    RtpTransportInfo sendTransport;
    uint32_t spare = 0;  // copied along; nothing reads it
    // Per output channel, the input channel it carries (the mapped test I/O needs one per channel).
    std::vector<std::optional<uint32_t>> mappedChannels;
    bool senderSyncSend = true;
    int32_t senderSendQueueLength = 100;
    bool autoSockets = false;  // the self-reopening UDP sockets
    bool receiveResampleOnPull = false;
    bool sendResampleOnPull = false;
    std::shared_ptr<IRtpPacketReceiver> packetSink;
    // The server end of a stream: its stretch-buffer type follows the server rule of the sync scheme.
    bool serverSide = false;
    bool receiveEnabled = true;  // audio input present: the I/O builds a receiver
    bool sendEnabled = true;     // audio output present: the I/O builds a sender
};

}  // namespace Network
