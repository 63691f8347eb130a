#pragma once

#include "common/component_info.h"
#include "net/packet.h"
#include "runtime/log_rate_limit.h"
#include "runtime/statistics/minute_detector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IDebugLog;

namespace Network {

struct RtpInQueueInfo
{
    uint32_t QueueLength = 4;       // slots for packets that arrive ahead of the expected one
    int32_t MaxLateDistance = 200;  // how far behind the expected one a packet still counts as late
};

enum class RtpInQueueEvent : int
{
    LatePacket = 0,      // 2 to MaxLateDistance behind: dropped
    ResetFarBehind = 1,  // further behind: the queue resets to it
    Overflow = 2,        // QueueLength + 1 to 2 x QueueLength ahead: everything before it is delivered
    ResetFarAhead = 3,   // further ahead: the queue resets to it
    QueueCleared = 4,    // a reset destroyed held packets
    QueueFlushed = 5,    // held packets were delivered behind the one in front of them
    PacketLost = 6,      // a lost-packet marker was delivered
};

// Puts the RTP packets of one stream back into sequence-number order. The expected packet is delivered at
// once; up to QueueLength packets ahead of it wait in slots; a gap the queue gives up on is delivered as an
// empty pointer (a lost-packet marker). What it did is told to the subscribers as events. Packets too
// short for an RTP header are dropped and counted before any field is read. The first packet after Init
// starts the stream, whatever its number.
//
// No lock: one thread pushes. The pop callback and the subscribers run synchronously inside PushPacket and
// must not call back into the queue.
class RtpInQueue
{
public:
    using PopCallback = std::function<void(std::unique_ptr<Packet>)>;
    using EventCallback = std::function<void(RtpInQueueEvent)>;
    // Answers true once at the start of each new minute, never on its first call.
    using MinuteSource = std::function<bool()>;

    explicit RtpInQueue(const ComponentInfo& component);
    // The zero-packet record is paced by the given source instead of the wall clock.
    RtpInQueue(const ComponentInfo& component, MinuteSource newMinute);
    ~RtpInQueue();
    RtpInQueue(const RtpInQueue&) = delete;
    RtpInQueue& operator=(const RtpInQueue&) = delete;

    // Called once, after construction or Deinit: allocates the slots; the next packet starts a stream.
    void Init(const RtpInQueueInfo& info);
    // Destroys held packets and frees the slots; the expected number and the callbacks stay.
    void Deinit();
    const RtpInQueueInfo& GetInfo() const { return _info; }

    void SetPopPacketCallback(const PopCallback& callback);
    void SubscribeEvents(const EventCallback& callback);

    void PushPacket(std::unique_ptr<Packet> packet);
    // Destroys held packets without delivering them or firing an event.
    void ResetQueue();
    // Hands one packet (or marker) to the pop callback; destroys it when there is none.
    void PopPacket(std::unique_ptr<Packet> packet)
    {
        if (_pop) {
            _pop(std::move(packet));
        }
    }

    // The next sequence number awaited, unwrapped until a reset.
    int64_t GetExpectedSeqNum() const { return _expected; }
    uint32_t GetHeldCount() const { return _held; }
    // Datagrams dropped for being shorter than an RTP header.
    uint64_t GetShortPacketCount() const { return _shortPackets; }

private:
    void FlushFront();
    void ResetAll(bool log, int64_t& extended, uint16_t seqNum, std::unique_ptr<Packet> packet);
    void FireEvent(RtpInQueueEvent event);
    void DeliverMarker();
    void CheckZeroPacketRecord();

    RtpInQueueInfo _info;
    std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    LogRateLimit _resetLog;
    int64_t _expected = 0;
    // No packet since Init.
    bool _fresh = true;
    std::vector<std::unique_ptr<Packet>> _slots;
    uint32_t _held = 0;
    std::vector<EventCallback> _subscribers;
    PopCallback _pop;
    uint32_t _zeroPackets = 0;
    MinuteDetector _minute{1};
    MinuteSource _newMinute;
    uint64_t _shortPackets = 0;
};

}  // namespace Network
