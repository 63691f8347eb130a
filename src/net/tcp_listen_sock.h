#pragma once

#include "net/base_sock.h"
#include "net/itcp_listen_sock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Network {

// The listening TCP socket of the reactor. Each accept event accepts one connection, makes a plain or a
// TLS socket of it on the least loaded reactor and offers it to the owner: a plain one at once, a TLS one
// when its server handshake has completed. When the process runs out of descriptors the listener stops
// watching for connections for a short while instead of waking the reactor over and over.
class TcpListenSock : public ITcpListenSock,
                      public BaseSock,
                      public std::enable_shared_from_this<TcpListenSock>
{
public:
    // How long accepting pauses after accept() found no free descriptor.
    static constexpr unsigned kAcceptPauseMs = 100;

    explicit TcpListenSock(INetManagerImpl& reactor);
    ~TcpListenSock() override;

    // ITcpListenSock
    INetManager* GetNetManager() const override;
    ErrInfo Open(const TcpListenSockInfo& info) override;
    void Close() override;

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override;
    bool HandleSocketEvents(unsigned events) override;
    unsigned GetType() const override;
    unsigned GetHandlerEventMask() const override;
    uint64_t GetLoadFactor() const override;
    void OnTimerEvent() override;
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;

    bool IsAcceptPaused() const { return _paused; }

private:
    template <typename... Args> void ListenLog(int level, const wchar_t* format, const Args&... args) const;
    // The listener's reactor, or the least loaded reactor of its pool.
    INetManagerImpl* PickReactor() const;
    void PauseAccepting();
    void ResumeAccepting();

    // The owner, copied under its own lock: a TLS connection's handshake completes on a reactor thread
    // that must not take the listener's socket lock.
    std::weak_ptr<ITcpListenSockManager> Owner() const;

    TcpListenSockInfo _info;
    mutable std::mutex _ownerMutex;
    // Set while the listener is out of the reactor's watch after running out of descriptors.
    std::atomic<bool> _paused{false};
};

}  // namespace Network
