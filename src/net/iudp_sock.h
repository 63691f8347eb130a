// src/net/iudp_sock.h
#pragma once

#include "common/err_info.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Network {

class INetManager;
class IUdpSock;
class UdpSock;

// The owner's callbacks of a UDP socket. They run with the socket's lock held, on the reactor thread
// (or its post-processing thread), so the owner may send or close from inside them.
class IUdpReceiver
{
public:
    virtual ~IUdpReceiver() = default;
    // The receiver takes the packet.
    virtual void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) = 0;
    virtual void OnError(IUdpSock* sock, ErrInfo error) = 0;
    virtual void OnClose(IUdpSock*, ErrInfo) {}
};

// Parameters of a UDP socket's Open.
struct UdpSockInfo
{
    // With an address and a port the socket binds and receives; otherwise it only sends.
    SockAddr RecvAddr;
    // Destination of sends that name no set address.
    SockAddr SendAddr;
    bool Broadcast = false;
    bool Multicast = false;
    // Local interface for multicast; 127.0.0.1 when unset.
    SockAddr MulticastIface;
    // Capacity of each receive buffer; longer datagrams are dropped and counted.
    uint32_t MaxDatagramSize = 1472;
    uint32_t LoadFactor = 1000;
    // The socket never keeps its owner alive.
    std::weak_ptr<IUdpReceiver> Receiver;
    // Send on the caller's thread; false queues datagrams for the reactor thread.
    bool SyncSend = true;
    // Datagrams the send queue holds in queued mode.
    uint32_t SendQueueSize = 100;
    // On a full system send buffer: wait for room (a bounded time) or drop the datagram at once.
    bool WaitIfBlocked = true;
};

// A datagram socket living on a reactor. Open it once; a closed socket is not opened again.
class IUdpSock
{
public:
    virtual ~IUdpSock() = default;
    virtual INetManager* GetNetManager() const = 0;
    virtual ErrInfo Open(const UdpSockInfo& info) = 0;
    // Stops callbacks to the owner and closes the handle; harmless in any state.
    virtual void Close() = 0;
    virtual ErrInfo SetSendAddr(const SockAddr& addr) = 0;
    // Each send goes to `to`, or to SendAddr when `to` is not set.
    virtual ErrInfo Send(const char* data, size_t len, const SockAddr& to) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) = 0;
    virtual ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) = 0;
    virtual UdpSockInfo GetUdpSockInfo() const = 0;
    // The socket that does the work; none while a self-reopening socket is not open.
    virtual UdpSock* GetUdpSockPtr() = 0;
};

// A new, closed UDP socket already held by the reactor's table.
std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& manager);

}  // namespace Network
