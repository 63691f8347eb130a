#pragma once

#include "common/text/string_format.h"
#include "common/threads/concurrent_queue.h"
#include "net/base_sock.h"
#include "net/itcp_sock.h"
#include "net/net_manager_interfaces.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Network {

// The TCP stream socket of the reactor: an outgoing connection opened with a non-blocking connect, or a
// connection a listening socket accepted. Sends queue packets that the reactor thread writes; received
// data is read on the reactor thread in chunks and handed to the owner one chunk per packet.
class TcpSock : public ITcpSock, public BaseSock, public std::enable_shared_from_this<TcpSock>
{
public:
    explicit TcpSock(INetManagerImpl& reactor);
    TcpSock(INetManagerImpl& reactor, int handle, const TcpSockInfo& info);
    ~TcpSock() override;

    // ITcpSock
    INetManager* GetNetManager() const override;
    ErrInfo Open(const TcpSockInfo& info) override;
    void Close() override;
    ErrInfo Send(const void* data, size_t len) override;
    ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    const TcpSockInfo& GetTcpSockInfo() const override { return _info; }
    ConnectState GetConnectState() const override;
    void LogRecord(const wchar_t* text) override;
    size_t GetQueueSize() const override;
    bool IsHandleValid() const override;

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override;
    bool HandleSocketEvents(unsigned events) override;
    bool IsReadyToSend() const override;
    unsigned GetType() const override;
    unsigned GetHandlerEventMask() const override;
    bool IsConnectInProgress() const override;
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;
    uint64_t GetLoadFactor() const override;

    // Set by a listening socket on the TLS sockets it accepts; run when the server handshake completes.
    void SetAcceptCompletion(std::function<bool()> callback);
    // The owner a listener's owner named for an accepted connection; callbacks held until then are made
    // now, in order.
    void SetSockManager(std::weak_ptr<ITcpSockManager> manager);
    // Set by a listening socket before the accepted socket is served: its reactor may read data or see a
    // close while the listener's owner is still deciding who the owner is. Those callbacks wait for
    // SetSockManager (dropped when the owner refuses the connection and it is closed).
    void HoldCallbacksForOwner();

    // Hooks of the TLS socket.
    virtual ErrInfo OnTcpConnectCompleted();
    virtual ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet);
    virtual ErrInfo PreprocessOutboundData();
    virtual bool OnAcceptEvent();
    virtual bool OnConnectEvent();
    virtual bool OnReadEvent();
    virtual bool OnWriteEvent();
    virtual bool OnCloseEvent();

    // A received-data callback run on the reactor's post-processing thread.
    class CallbackJob : public ICallbackJob
    {
    public:
        CallbackJob(std::weak_ptr<ITcpSockManager> owner, std::weak_ptr<TcpSock> sock,
                    std::shared_ptr<Packet> packet);
        void Run() override;

    private:
        std::weak_ptr<ITcpSockManager> _owner;
        std::weak_ptr<TcpSock> _sock;
        std::shared_ptr<Packet> _packet;
    };

protected:
    // Writes a record about this socket when the socket's log switch is on; the format's first three
    // arguments are the reactor's name, the handle and the socket identity.
    template <typename... Args> void SockLog(int level, const wchar_t* format, const Args&... args) const
    {
        if (LogIsOnForSock())
            WriteLog(FormatSock(format, args...), level);
    }
    template <typename... Args> std::wstring FormatSock(const wchar_t* format, const Args&... args) const
    {
        return wstring_format(format, SockName().c_str(), GetSystemHandle(), SockId(), args...);
    }
    bool LogIsOnForSock() const;
    void WriteLog(const std::wstring& text, int level) const;
    const std::wstring& SockName() const;
    uint32_t SockId() const;
    std::shared_ptr<ITcpSockManager> LockManager() const;
    // The connect state without the handle check and the TLS view.
    ConnectState TcpConnectState() const { return _state; }
    // Queues one packet on the TCP connection (ciphertext for a TLS socket).
    ErrInfo SendPacketPlain(std::shared_ptr<Packet> packet);
    // Queues packets in order under one lock of the queue, with one word to the reactor.
    ErrInfo QueuePlain(std::shared_ptr<Packet>* packets, size_t count);
    // Cuts bytes into packets of at most the send chunk size and hands each to send; the first error ends
    // it (chunks handed over before stay queued).
    ErrInfo SendInChunks(const void* data, size_t len,
                         const std::function<ErrInfo(std::shared_ptr<Packet>)>& send);
    // Cuts bytes into packets of the send chunk size and queues them with SendPacketPlain.
    ErrInfo SendBytesPlain(const void* data, size_t len);
    // Delivers one received packet to the owner, directly or through the post-processing thread.
    ErrInfo DeliverToOwner(std::shared_ptr<Packet> packet);
    void CloseTcpPart(const wchar_t* label);

    TcpSockInfo _info;
    ConcurrentQueue<std::shared_ptr<Packet>> _sendQueue;
    bool _writeReady = true;
    bool _readReady = true;
    std::atomic<ConnectState> _state{Disconnected};
    std::function<bool()> _acceptCompletion;
    // The thread that handles this socket's events: the reactor thread.
    std::atomic<std::thread::id> _eventThread{};

private:
    static constexpr size_t kMaxSendBatch = 64;
    // Bytes read per readiness event: a fast peer yields the reactor thread to the other sockets, and the
    // level-triggered reactor reports the rest at its next pass.
    static constexpr size_t kMaxReadBytesPerEvent = 64 * 1024;

    // Chunks filled by one read call at most, while the kernel keeps filling them all.
    static constexpr size_t kMaxReadBatch = 8;

    // Packets of one write, kept to avoid allocating per pass.
    std::vector<std::shared_ptr<Packet>> _sendBatch;
    // Bytes of the send queue's head packet already written: a packet is never trimmed in place, it may
    // be on other sockets' queues too. Reactor thread, under the socket lock.
    size_t _headOffset = 0;
    // Held by a send that queues in several operations, and by the others so as not to land in between.
    std::mutex _sendGroupMutex;

    // A callback held until the owner is known: data, or else a close or an error.
    struct HeldCallback
    {
        std::shared_ptr<Packet> packet;
        ErrInfo error;
        bool close = false;
    };
    bool _holdingForOwner = false;
    std::vector<HeldCallback> _held;
    // Receive chunks allocated for a read that the kernel did not fill, kept for the next one.
    std::vector<std::unique_ptr<Packet>> _spareChunks;

    // One read pass; at a peer's close it only drains what arrived before the FIN.
    bool ReadPass(bool draining);
};

}  // namespace Network
