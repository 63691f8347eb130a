// src/messaging/json_udp_connect.h
#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "messaging/json_msg.h"
#include "messaging/json_udp_manager.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Network {

// Settings of a reliable connection: the manager's settings (the receiver being the user's) and the
// exchange's own.
struct JsonUdpConnectInfo : JsonUdpManagerInfo
{
    // How long one transmission waits for its ack; 0 or less: never times out.
    int64_t AckTimeoutMs = 300;
    // Transmissions of one message in all before it fails; 0: no limit.
    uint32_t SendAttempts = 3;
    // The longest attachment sent inside its own message; longer ones are cut into segments of this size.
    uint32_t SegmentSize = 1300;
    bool PingEnabled = false;
    // Quiet time after which a "ping" is queued.
    uint32_t PingPeriodMs = 1000;
};

struct ConnectionStatistic
{
    uint32_t MsgSent = 0;         // acks that completed the unit in flight
    uint32_t MsgReceived = 0;     // received messages accepted as new, segments included
    uint32_t RepeatMsgSent = 0;   // repeats after an ack timeout
    uint32_t RepeatAckSent = 0;   // acks sent for received repeats
    uint32_t DupMsgReceived = 0;  // received repeats
    uint32_t DupAckReceived = 0;  // acks that matched nothing in flight
    uint32_t MaxAckMs = 0;        // longest time from a last transmission to its ack
    uint32_t PingSent = 0;
    uint32_t PingReceived = 0;
    uint32_t PingAcked = 0;

    // The first seven counters.
    std::wstring ToString() const;
};

// A reliable, ordered exchange of JSON messages over one UDP socket: one message in flight at a time,
// every received message acknowledged at once, repeats after AckTimeoutMs, long attachments sent as a
// leader and "attach" segments. A worker thread hands every result to the user's receiver:
// OnMsgDelivered and OnMsgReceived always come from it, in order; OnError also from the reactor thread.
class IJsonUdpConnect : public IJsonUdpManager
{
public:
    // A connection takes only its own settings record.
    ErrInfo Init(const JsonUdpManagerInfo& info) override;
    // Stops the connection, then takes the settings; a SegmentSize of 0 is refused.
    virtual ErrInfo Init(const JsonUdpConnectInfo& info) = 0;
    // Queues the message; the result is always OK and failures reach the receiver's OnError. A long
    // attachment is moved into segments: the caller's message keeps only its attachment size.
    virtual ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) = 0;
    virtual ConnectionStatistic Statistics() const = 0;
};

namespace JsonUdpFactory {

std::shared_ptr<IJsonUdpConnect> CreateJsonUdpConnect(const ComponentInfo& info, INetManager& reactor);

}  // namespace JsonUdpFactory

}  // namespace Network
