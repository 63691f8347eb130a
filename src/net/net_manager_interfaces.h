// src/net/net_manager_interfaces.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Network {

class BaseSock;
class IUdpSock;
class ITcpSock;
class ITcpListenSock;
class INetManagerMulti;

// One received-data callback deferred to a reactor's post-processing thread. The kind is the socket
// type that made it (1 UDP, 3 TCP): a full queue drops UDP jobs and makes TCP jobs wait.
class ICallbackJob
{
public:
    explicit ICallbackJob(uint32_t sockType) : SockType(sockType) {}
    virtual ~ICallbackJob() = default;
    virtual void Run() = 0;

    const uint32_t SockType;
};

// The reactor as its users see it: start, stop, and the sockets it makes and serves.
class INetManager
{
public:
    virtual ~INetManager() = default;

    virtual bool Start() = 0;
    // Joins the reactor's threads; every socket still served is closed.
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    // New sockets owned by this reactor, not yet open.
    virtual std::shared_ptr<IUdpSock> CreateUdpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTcpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTcpSecureSock() = 0;
    virtual std::shared_ptr<ITcpListenSock> CreateTcpListenSock() = 0;
    virtual bool IsLogOn() const = 0;
    virtual size_t GetNumSockets() = 0;
    virtual uint64_t GetLoadFactor() = 0;
};

// The handshake timers a TLS socket arms through its reactor.
class ITLSTimerManager
{
public:
    virtual bool SetTimerEvent(BaseSock& sock, unsigned int milliseconds) = 0;
    virtual bool ClearTimerEvent(BaseSock& sock) = 0;

protected:
    ~ITLSTimerManager() = default;
};

// The reactor as its sockets see it.
class INetManagerImpl : public INetManager, public ITLSTimerManager
{
public:
    enum NetStats : unsigned
    {
        Total = 0,
        Wait,
        UdpRecv,
        UdpRecvCallback,
        UdpSendSleep,
        UdpSendSync,
        UdpSendAsync,
        TcpRecv,
        TcpRecvCallback,
        TcpSend,
        TlsHandshake,
        NetStatCount
    };

    enum NetStatCounters : unsigned
    {
        UdpRecvBytes = 0,
        UdpSentSyncBytes,
        UdpSentAsyncBytes,
        UdpSendSyncDrops,
        UdpSendAsyncDrops,
        UdpSendSyncBlocks,
        UdpSendAsyncBlocks,
        TcpRecvBytes,
        TcpSendBytes,
        // Datagrams read and thrown away: longer than the receive buffer, or arriving at a socket that
        // does not receive.
        UdpRecvDrops,
        NetStatCounterCount
    };

    virtual const std::wstring& Name() const = 0;
    virtual bool LogIsOn() const = 0;
    // The table holds the socket alive until its handle closes.
    virtual void AddSocketToService(std::shared_ptr<BaseSock> sock) = 0;
    // Non-blocking mode and event registration; false when either fails.
    virtual bool NotifySocketOpened(BaseSock& sock) = 0;
    // Clears the socket's timer and registration and drops it from the table.
    virtual void NotifySocketClosed(BaseSock& sock) = 0;
    virtual void NotifySocketConnected(BaseSock& sock) = 0;
    // Any thread: the socket has queued data; the reactor thread gives it an IDLE event soon.
    virtual void NotifyPacketsReadyToSend(BaseSock& sock) = 0;
    // A send would have blocked: the socket is watched for writability until nothing is left to send.
    virtual void NotifySendBlock(BaseSock& sock) = 0;
    virtual void SetParentMultiManager(INetManagerMulti* parent) = 0;
    virtual INetManagerMulti* GetParentMultiManager() const = 0;
    virtual void KickOutOfWaiting() = 0;
    // start and end are readings of hrt::GetClock.
    virtual void NotifyStatistics(NetStats stat, unsigned long start, unsigned long end) = 0;
    virtual void NotifyStatCounter(NetStatCounters counter, unsigned long amount) = 0;
    virtual void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) = 0;
    virtual bool IsAsyncPostProcessing() const = 0;
    virtual void NotifyHandshakeCompleted(BaseSock& sock) = 0;
    // A closing UDP socket: the reactor stops receiving for it through its io_uring and closes its
    // descriptor, which the socket then no longer holds. Returns once the port is free, or after a bounded
    // wait for a busy reactor thread. Called without the socket's lock.
    virtual void ReleaseRingReceive(BaseSock&) {}
};

}  // namespace Network
