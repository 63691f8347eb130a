#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "net/packet.h"
#include "net/sock_addr.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/packets/rtp_packet.h"
#include "rtp/rtp_transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Network {

class INetManager;
class RtpRecvChan;

// One receive channel: it listens on the transport's two UDP addresses (each one that is set).
struct RtpRecvChanInfo : RtpTransportInfo
{
    uint8_t payloadType = RtpPtNone;  // fixes the channel count; none counts as stereo
};

// One send channel: it sends to the transport's two UDP addresses (each one that is set). The last three
// fields are kept with the channel but change nothing.
struct RtpSendChanInfo : RtpTransportInfo
{
    uint8_t payloadType = RtpPtNone;  // fixes the channel count; none carries no audio
    bool active = true;
    uint32_t queueLength = 100;
    uint32_t reserved = 0;
};

struct RtpManagerInfo
{
    // OK, or the first of: a SampleFreq of 0, a PacketSmplSize of 0, a RecvQueueSize of 0, a
    // RecvQueueDelay not below RecvQueueSize (no received packet could be stored).
    ErrInfo IsValid() const;

    uint32_t SampleFreq = 0;      // the rate announced to sync targets
    uint32_t PacketSmplSize = 0;  // samples per packet: the send timestamp step
    uint32_t RecvQueueSize = 9;   // ring length of every receive channel, in packets
    uint32_t RecvQueueDelay = 5;  // packets between the locking packet and the read position
    std::vector<RtpRecvChanInfo> RecvChans;
    std::vector<RtpSendChanInfo> SendChans;
    bool AutoReopenSockets = false;  // sockets retry opening until they succeed
};

// A hook that may replace an outgoing packet by others.
class IRtpIoProcessor
{
public:
    virtual ~IRtpIoProcessor() = default;
    // True: the packet goes out unchanged. False: the packets put into out go out in its place.
    virtual bool ProcessPacket(const RtpPacket& packet, std::vector<RtpPacket>& out) = 0;
};

// Moves RTP packets over UDP for a fixed set of receive and send channels sharing one sequence-number and
// timestamp domain. Received packets wait in a short ring per receive channel at the place their sequence
// number gives; each cycle of the owner takes one packet (or none) per receive channel and sends one per
// send channel. A slot only ever hands on the packet of its own position: when the receive side re-locks,
// what lies before the new read position is dropped and what lies after it stays in its place. A packet that
// would move the stream on from afar (far ahead of its numbers, or behind them under another SSRC or
// timestamp base: a sender that started again) re-locks it only when a few more carry on in sequence from
// it; a stray one is dropped as late, and so is every packet behind the stream that carries its SSRC and
// timestamps (a second path that lags), however many come in a row. As a sync source it announces the
// newest received RTP timestamp on the reactor thread whenever a packet moves on the read position that
// CyclesDue leads to, and -1 (under the receive lock) when it re-locks. A target may run the owner's
// cycles from a call with a position of 0 or more, never from the -1. No thread of its own: apart from the
// reception, every operation belongs to the owner's thread.
class IRtpManager : public ISyncSource
{
public:
    virtual ErrInfo Init(const RtpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    // Closes every socket, waits for a delivery in progress and releases the channels: a new Start needs a
    // new Init.
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    virtual size_t RecvChannelsCount() const = 0;
    virtual size_t SendChannelsCount() const = 0;
    // Sets (or, with an unset destination, closes) output 1 or 2 of a send channel.
    virtual ErrInfo SetSendChanAddr(size_t index, const SockAddr& dest, const SockAddr& local) = 0;
    virtual ErrInfo SetSendChanAddr2(size_t index, const SockAddr& dest, const SockAddr& local) = 0;
    virtual ErrInfo SetPayloadType(size_t index, RtpPayloadType pt) = 0;
    // One entry per receive channel, empty where no packet is due; advances the read position.
    virtual void RecvPackets(std::vector<std::shared_ptr<Packet>>& packets) = 0;
    // The cycles that bring the read position to the delay behind the newest packet every receive channel
    // has delivered (no further than the ring lets it wait for a late channel, and not for one two rings
    // behind): one per position of a steady stream, more after lost datagrams or while the owner ran no
    // cycles, 0 before the first packet. An owner clocked by the sync calls runs this many from each call, so
    // that its position follows the sender's; a packet up to the delay beyond the ring's end waits for that
    // call to make room.
    virtual size_t CyclesDue() const = 0;
    // One packet per send channel, in channel order; each is stamped with the cycle's sequence number and
    // timestamp. A missing entry sends nothing on its channel.
    virtual void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) = 0;
    // Not owned; null removes it.
    virtual void SetIoProcessor(IRtpIoProcessor* processor) = 0;
    // Whether the last cycle found a packet on that receive channel; false for an index out of range.
    virtual bool IsStreamOk(size_t index) const = 0;
};

// Takes what a receive channel's sockets deliver.
class IRtpReceiver
{
public:
    virtual void OnRtpPacketReceived(RtpRecvChan& chan, std::unique_ptr<Packet> packet,
                                     const SockAddr& from) = 0;

protected:
    ~IRtpReceiver() = default;
};

namespace RtpFactory {

// A manager named after the component ("RtpManager" when the name is empty) on that reactor, which must
// outlive it.
std::unique_ptr<IRtpManager> CreateRtpManager(const ComponentInfo& info, INetManager& netManager);

}  // namespace RtpFactory

}  // namespace Network
