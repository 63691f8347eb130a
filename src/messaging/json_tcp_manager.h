// src/messaging/json_tcp_manager.h
#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "common/text/network_encoder.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_connect.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Network {

// The owner's side of a JSON TCP manager. Called on the reactor's thread, except OnDisconnect for a
// peer dropped by the idle pass, which comes on the thread that runs the pass.
class IJsonTcpReceiver
{
public:
    virtual void OnAccept(const std::shared_ptr<IJsonTcpConnect>& connect) = 0;
    virtual void OnConnect(const std::shared_ptr<IJsonTcpConnect>& connect) = 0;
    virtual void OnDisconnect(const std::shared_ptr<IJsonTcpConnect>& connect) = 0;
    // Every received message that is neither a reply a Send waits for nor "idle".
    virtual void OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>& connect,
                               const std::shared_ptr<JsonMsg>& msg) = 0;
    // The connection failed; it disconnects right after.
    virtual void OnError(const std::shared_ptr<IJsonTcpConnect>& connect, ErrInfo error) = 0;

protected:
    ~IJsonTcpReceiver() = default;
};

// What new connections start with.
struct JsonTcpManagerInfo
{
    // The manager keeps the "idle" time at most half the peer silence time.
    JsonTcpKeepAliveSettings keepAlive;
    IJsonTcpReceiver* receiver = nullptr;   // not owned; may be null
    IJsonMsgFactory* msgFactory = nullptr;  // not owned; may be null
    uint64_t replyTimeoutMs = 10000;        // how long Send waits for its reply
};

// A monotonic clock in nanoseconds; connection time stamps, keep-alive and the hold time of removed
// connections all read it.
using JsonTcpClock = std::function<uint64_t()>;

// Owns the JSON TCP connections of one owner on one reactor: a listener (plain or TLS) whose accepted
// sockets become connections, client connections, and the idle pass the owner runs every second: "idle"
// to quiet peers, disconnects of silent ones, and the release of removed connections after 10 s.
class IJsonTcpManager
{
public:
    virtual ~IJsonTcpManager() = default;

    virtual uint64_t GetIndex() const = 0;
    // May be repeated; applies to connections made afterwards.
    virtual ErrInfo Init(const JsonTcpManagerInfo& info) = 0;
    // Accepted sockets become connections only while started.
    virtual ErrInfo Start() = 0;
    // Disconnects every connection without telling the receiver.
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    // On success out holds the connection, whose connect completes later (OnConnect or OnError); when the
    // socket does not open out is emptied; when no socket could be made it is left alone.
    virtual ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                        const SockAddr& remote, const std::wstring& id, bool secure) = 0;
    // Replaces any listener.
    virtual ErrInfo StartListen(const SockAddr& addr, bool secure) = 0;
    virtual void StopListen() = 0;
    virtual void IdleBackground() = 0;
    // The address the listener is bound to (with the port the system chose for port 0); unset when not
    // listening.
    virtual SockAddr GetListenAddr() const = 0;
};

namespace JsonTcpFactory {

// An empty clock means the system's monotonic clock.
std::shared_ptr<IJsonTcpManager> CreateJsonTcpManager(const ComponentInfo& info, uint64_t index,
                                                      INetManager& reactor, INetworkEncoder* encoder,
                                                      JsonTcpClock clock = {});

}  // namespace JsonTcpFactory

}  // namespace Network
