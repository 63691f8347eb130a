#pragma once

#include "common/err_info.h"
#include "net/sock_addr.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Network {

class INetManager;
class ITcpSock;
class Packet;

// The owner's callbacks of a TCP or TLS socket; they run on the reactor thread under the socket's lock.
class ITcpSockManager
{
public:
    virtual ~ITcpSockManager() = default;

    virtual void OnConnect(ITcpSock* sock) = 0;
    virtual void OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet) = 0;
    virtual void OnError(ITcpSock* sock, const ErrInfo& error) = 0;
    virtual void OnClose(ITcpSock* sock, const ErrInfo& error) { OnError(sock, error); }
};

struct TcpSockInfo
{
    SockAddr localAddr;   // outgoing: optional address to bind; accepted: the listen address
    SockAddr remoteAddr;  // outgoing: the peer to connect to; accepted: the peer
    uint32_t sendChunkSize = 8192;
    uint32_t recvChunkSize = 8192;
    uint32_t loadFactor = 1000;
    std::weak_ptr<ITcpSockManager> sockManager;
    bool secure = false;  // a listener makes TLS sockets of its connections
    // TCP_NODELAY at connect or accept: for owners whose small writes must not wait for the peer's
    // delayed acknowledgement of the previous one.
    bool noDelay = false;
};

// A TCP stream socket of the reactor, as its owner sees it. Sends only queue: the reactor thread writes.
class ITcpSock
{
public:
    enum ConnectState : uint32_t
    {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
    };

    virtual ~ITcpSock() = default;

    virtual INetManager* GetNetManager() const = 0;
    virtual ErrInfo Open(const TcpSockInfo& info) = 0;
    virtual void Close() = 0;
    virtual ErrInfo Send(const void* data, size_t len) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet> packet) = 0;
    virtual const TcpSockInfo& GetTcpSockInfo() const = 0;
    virtual ConnectState GetConnectState() const = 0;
    virtual void LogRecord(const wchar_t* text) = 0;
    virtual size_t GetQueueSize() const = 0;
    virtual bool IsHandleValid() const = 0;
};

}  // namespace Network
