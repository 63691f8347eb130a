// src/net/udp_sock_auto.h
#pragma once

#include "net/iudp_sock.h"
#include "runtime/statistics/error_state.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IDebugLog;

namespace Network {

class UdpSockAuto;

// The process-wide thread that retries opening self-reopening UDP sockets every 5 seconds.
class IUdpSockAutoOpener
{
public:
    virtual ~IUdpSockAutoOpener() = default;
    virtual void TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock) = 0;
};

class UdpSockAutoOpener : public IUdpSockAutoOpener
{
public:
    static constexpr int kRetrySeconds = 5;

    UdpSockAutoOpener();
    ~UdpSockAutoOpener() override;
    UdpSockAutoOpener(const UdpSockAutoOpener&) = delete;
    UdpSockAutoOpener& operator=(const UdpSockAutoOpener&) = delete;

    void TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock) override;

private:
    void ThreadBody();

    std::vector<std::weak_ptr<UdpSockAuto>> _sockets;
    std::mutex _mutex;
    std::condition_variable _wakeup;
    bool _stop = false;
    std::thread _thread;
};

// Counted handle to the one opener of the process, created on first use and kept until exit.
template <class T> class IUdpSockAutoOpenerPtrBase
{
public:
    IUdpSockAutoOpenerPtrBase();
    IUdpSockAutoOpenerPtrBase(const IUdpSockAutoOpenerPtrBase& other);
    IUdpSockAutoOpenerPtrBase& operator=(const IUdpSockAutoOpenerPtrBase&) { return *this; }
    ~IUdpSockAutoOpenerPtrBase() { Finalize(); }

    T* operator->();
    void Finalize();

private:
    bool _finalized = false;
};

// A UDP socket that keeps trying: when opening fails it returns the error and the process opener
// retries the same parameters every 5 seconds until it succeeds, the socket is closed or destroyed.
// Callbacks come from the inner socket (GetUdpSockPtr). Must be owned by a shared reference.
class UdpSockAuto : public IUdpSock, public std::enable_shared_from_this<UdpSockAuto>
{
public:
    static std::shared_ptr<UdpSockAuto> Create(INetManager& manager);
    explicit UdpSockAuto(INetManager& manager);
    ~UdpSockAuto() override;

    INetManager* GetNetManager() const override;
    ErrInfo Open(const UdpSockInfo& info) override;
    // Closes the inner socket and cancels a pending reopening.
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(const char* data, size_t len, const SockAddr& to) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) override;
    UdpSockInfo GetUdpSockInfo() const override;
    UdpSock* GetUdpSockPtr() override;

    // Used by the opener; true when the socket needs no further attempt.
    bool TryOpen();
    bool IsReopenRequested() const;

private:
    std::shared_ptr<IUdpSock> _GetSock() const;
    // Sends through the inner socket; without one the error is throttled by the send-error state.
    template <class... Args> ErrInfo _Forward(Args&&... args);
    ErrInfo _NotOpened(const char* method, const wchar_t* text);
    void _Record(const std::wstring& text) const;

    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    INetManager& _manager;
    bool _logOn = false;
    std::shared_ptr<IUdpSock> _sock;
    UdpSockInfo _info;
    bool _reopenRequested = false;
    ErrorState _sendErrState;
    ErrorState _openErrState;
    // Guards _sock, _info, _reopenRequested and _logPrefix; taken after the opener's mutex.
    mutable std::mutex _mutex;
};

std::shared_ptr<IUdpSock> CreateUdpSockAuto(INetManager& manager);

}  // namespace Network
