// src/net/udp_sock.h
#pragma once

#include "net/base_sock.h"
#include "net/iudp_sock.h"
#include "net/udp_recv_ring.h"
#include "runtime/statistics/error_state.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Network {

// The reactor's datagram socket. Received datagrams reach the owner on the reactor thread (or its
// post-processing thread); sends go out on the caller's thread (SyncSend) or through a bounded
// single-producer queue that the reactor thread writes. A full system buffer never closes the socket:
// the datagram waits (bounded) or is dropped and counted.
class UdpSock : public IUdpSock, public BaseSock, public std::enable_shared_from_this<UdpSock>
{
public:
    explicit UdpSock(INetManagerImpl& manager);
    ~UdpSock() override;

    // IUdpSock
    INetManager* GetNetManager() const override { return &_manager; }
    ErrInfo Open(const UdpSockInfo& info) override;
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(const char* data, size_t len, const SockAddr& to) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) override;
    UdpSockInfo GetUdpSockInfo() const override;
    UdpSock* GetUdpSockPtr() override { return this; }

    // Send for a caller that reads the clock around its sends anyway: clock holds its hrt::GetClock()
    // reading taken just before the call, which starts the send's timing, and receives the reading taken
    // when the send was over (a send refused before any attempt, or queued in the thread's send batch,
    // leaves it as it was). Two clock readings fewer per datagram.
    ErrInfo SendAt(std::unique_ptr<Packet> packet, const SockAddr& to, uint64_t& clock);
    ErrInfo SendAt(std::shared_ptr<Packet> packet, const SockAddr& to, uint64_t& clock);
    // Bytes the caller keeps: sent in place when sends are synchronous, else copied into a queued packet.
    ErrInfo SendAt(const char* data, size_t len, const SockAddr& to, uint64_t& clock);

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
    unsigned GetType() const override { return kSockTypeUdp; }
    unsigned GetHandlerEventMask() const override;
    bool HandleSocketEvents(unsigned events) override;
    bool IsReadyToSend() const override;
    uint64_t GetLoadFactor() const override { return _loadFactor.load(); }
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;

    // Datagrams read per readiness event at most, so one busy socket cannot hold the reactor.
    static constexpr int kMaxReadsPerEvent = 64;
    // Datagrams taken by one system call at most, while the kernel keeps filling every buffer given.
    static constexpr int kMaxReadBatch = 16;
    static constexpr size_t kKeptSpares = 4;
    // How long a synchronous send waits for room in a full system buffer.
    static constexpr int kSendWaitMs = 100;
    // A send that held the socket lock this long is reported like any slow lock.
    static constexpr int kSlowLockMs = 5;

    struct SendPacketData
    {
        std::unique_ptr<Packet> PacketOwned;
        std::shared_ptr<Packet> PacketShared;
        SockAddr Dest;
    };

    // One received datagram for the reactor's post-processing thread.
    class CallbackJob : public ICallbackJob
    {
    public:
        CallbackJob(std::weak_ptr<IUdpReceiver> receiver, std::weak_ptr<UdpSock> sock,
                    std::unique_ptr<Packet> data, const SockAddr& from);
        void Run() override;

        std::weak_ptr<IUdpReceiver> Receiver;
        std::weak_ptr<UdpSock> Sock;
        std::unique_ptr<Packet> Data;
        SockAddr From;
    };

private:
    friend class UdpSendBatch;
    friend class NetManager;

    // Whether the reactor's io_uring receives for the socket: none, armed, or the socket is closing.
    enum RingState : int
    {
        kRingNone = 0,
        kRingArmed = 1,
        kRingClosing = 2,
    };
    // A bound socket whose datagrams fit the ring's buffers.
    bool _RingEligible() const;
    // Datagrams the ring received for the socket, consecutive ones of one wake-up (reactor thread).
    void _OnRingDatagrams(const UdpRecvRing::Completion* items, size_t count);
    // The hook of the calling thread's send batch: true when the packet was queued there, false when it
    // is to be sent at once. The copy form takes bytes the caller keeps into a pooled packet.
    template <class P> bool _QueueInBatch(P& packet, const SockAddr& to, ErrInfo& err);
    bool _QueueCopyInBatch(const char* data, size_t len, const SockAddr& to, ErrInfo& err);
    // While held, the socket's descriptor is not closed: a batch submits sends by descriptor number.
    bool _HoldForBatch(int fd);
    void _ReleaseBatchHold() { _batchHolds.fetch_sub(1); }
    // A batched send's result: bytes sent, or a negative error number.
    void _OnBatchedSend(int result, size_t bytes, const sockaddr_in& dest);
    // clock: the reading that starts the send on entry, the one that ends it on return.
    ErrInfo SendSync(const char* data, size_t len, const SockAddr& to, uint64_t& clock);
    ErrInfo SendAsync(SendPacketData&& datagram);
    // A shared packet is queued shared, a unique one moved; synchronous sends use its bytes in place. With a
    // clock, as SendAt.
    template <class P> ErrInfo _SendPacket(P packet, const SockAddr& to, uint64_t* clock);
    ErrInfo& SetSendErrState(ErrInfo& error, const SockAddr& dest);
    bool OnWriteEvent();
    bool OnReadEvent();
    void DrainUnbound();
    SockAddr _Destination(const SockAddr& to) const;
    std::shared_ptr<IUdpReceiver> _LockReceiver() const;
    template <typename... Args> void _SockLog(int level, const wchar_t* format, const Args&... args) const;

    UdpSockInfo _info;
    // Guards SendAddr and Receiver of _info, which senders and the reactor read while the owner replaces
    // them; taken last. Writers hold the socket lock too, so a reader that holds it may skip this one.
    mutable std::mutex _infoMutex;
    std::atomic<uint64_t> _loadFactor{1000};
    std::atomic<bool> _syncSend{true};
    std::atomic<bool> _opened{false};
    SendPacketData _sendSlot;
    std::atomic<bool> _slotBusy{false};
    std::vector<SendPacketData> _sendQueue;
    std::atomic<size_t> _queueRead{0};
    std::atomic<size_t> _queueWrite{0};
    ErrorState _sendErrState{L"UdpSock::Send"};
    bool _writable = true;
    // Receive buffers a read call was given but did not fill, kept for the next one (under _sockMutex).
    std::vector<std::unique_ptr<Packet>> _spareDatagrams;
    std::atomic<int> _batchHolds{0};
    std::atomic<bool> _batchClosing{false};
    // Datagrams the last readiness brought (under _sockMutex): the next receive call asks one more.
    int _lastReadCount = 0;
    std::atomic<int> _ringState{kRingNone};
    // The key of the armed receive (written by the reactor thread while it arms).
    std::atomic<uint64_t> _ringKey{0};
};

}  // namespace Network
