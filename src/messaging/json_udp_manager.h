// src/messaging/json_udp_manager.h
#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "messaging/json_msg.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <memory>

namespace Network {

class IJsonUdpManager;

// The user of a JSON-over-UDP manager or of a reliable connection.
class IJsonUdpReceiver
{
public:
    virtual ~IJsonUdpReceiver() = default;
    virtual void OnMsgDelivered(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) = 0;
    virtual void OnMsgReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg,
                               const SockAddr& from) = 0;
    virtual void OnError(IJsonUdpManager* manager, ErrInfo error) = 0;
};

// Asked before every send; false suppresses it silently.
class IJsonUdpSendFilter
{
public:
    virtual ~IJsonUdpSendFilter() = default;
    virtual bool AllowSend(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg,
                           const SockAddr& to) = 0;
};

// Settings of a manager, copied whole by Init.
struct JsonUdpManagerInfo
{
    IJsonUdpReceiver* Receiver = nullptr;      // not owned; may be null
    IJsonMsgFactory* MsgFactory = nullptr;     // not owned; may be null
    IJsonUdpSendFilter* SendFilter = nullptr;  // not owned; may be null
    // Where SendDirect sends when it is given an unset address.
    SockAddr DefaultSendAddr;
    // The local address the socket binds to; a socket bound without a port only sends.
    SockAddr HostAddr;
    bool Broadcast = false;
    // The send packet's capacity, the largest message form sent, and the socket's receive buffer.
    uint32_t MaxDatagramSize = 1472;
};

// JSON messages over one UDP socket of a reactor, one message per datagram in the packet form. Nothing
// more: no acknowledgement, no repeat, no ordering. Received messages and socket errors are reported on
// the reactor's thread; OnMsgDelivered on the sending thread.
class IJsonUdpManager
{
public:
    virtual ~IJsonUdpManager() = default;

    // Stops the manager, then takes the settings.
    virtual ErrInfo Init(const JsonUdpManagerInfo& info) = 0;
    // Opens a new socket, closing any old one first.
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    virtual ErrInfo SetDefaultSendAddr(const SockAddr& addr) = 0;
    // The configured address, not one the system chose.
    virtual SockAddr GetHostAddr() const = 0;
    virtual SockAddr GetDefaultSendAddr() const = 0;
    // One datagram to `to`, or to the default send address when `to` is unset.
    virtual ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) = 0;
};

namespace JsonUdpFactory {

// The owner stops the manager before releasing it: a socket still open is not closed by the destructor.
std::shared_ptr<IJsonUdpManager> CreateJsonUdpManager(const ComponentInfo& info, INetManager& reactor);

}  // namespace JsonUdpFactory

}  // namespace Network
