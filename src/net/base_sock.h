// src/net/base_sock.h
#pragma once

#include "common/err_info.h"
#include "common/threads/lock_guard.h"
#include "common/usage_counter.h"
#include "net/net_manager_interfaces.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IDebugLog;

namespace Network {

// Socket kinds (GetType).
constexpr unsigned kSockTypeNone = 0;
constexpr unsigned kSockTypeUdp = 1;
constexpr unsigned kSockTypeTcp = 3;
constexpr unsigned kSockTypeTls = 4;
constexpr unsigned kSockTypeListen = 5;

// Socket event bits, handed to HandleSocketEvents and asked for by GetHandlerEventMask.
enum SockEvent : unsigned
{
    IDLE = 0x0001,  // queued outgoing data waits
    FD_READ = 0x0002,
    FD_WRITE = 0x0004,
    FD_OOB = 0x0008,
    FD_CLOSE = 0x0010,
    FD_ACCEPT = 0x0020,
    FD_CONNECT = 0x0040,
    SOCK_ERR = 0x8000,
};
constexpr unsigned kFdIdle = IDLE;
constexpr unsigned kFdRead = FD_READ;
constexpr unsigned kFdWrite = FD_WRITE;
constexpr unsigned kFdOob = FD_OOB;
constexpr unsigned kFdClose = FD_CLOSE;
constexpr unsigned kFdAccept = FD_ACCEPT;
constexpr unsigned kFdConnect = FD_CONNECT;
constexpr unsigned kSockErr = SOCK_ERR;

using SockMutex = DebugMutex<std::recursive_mutex>;
using SockLock = LockGuard<SockMutex>;

// The part every reactor socket shares: the system handle, the per-socket recursive lock, the reactor
// that serves it and its log switch. Sockets are made only by a reactor, whose table holds them from
// creation until their handle closes. Callbacks to the owner go through OnError and OnClose, under the
// socket lock; the socket lock is always taken before the reactor's table lock.
class BaseSock
{
public:
    BaseSock(INetManagerImpl& manager, const std::wstring& name);
    virtual ~BaseSock();
    BaseSock(const BaseSock&) = delete;
    BaseSock& operator=(const BaseSock&) = delete;

    virtual std::shared_ptr<BaseSock> SharedFromThis() = 0;
    virtual void Close() = 0;
    virtual unsigned GetType() const { return kSockTypeNone; }
    virtual unsigned GetHandlerEventMask() const { return 0; }
    // The result is only logged by the reactor.
    virtual bool HandleSocketEvents(unsigned events) = 0;
    // Called by the reactor under its table lock: must not take the socket lock.
    virtual bool IsReadyToSend() const { return false; }
    virtual bool IsConnectInProgress() const { return false; }
    // Called by the reactor under its table lock: must not take the socket lock.
    virtual uint64_t GetLoadFactor() const = 0;
    virtual void OnTimerEvent() {}
    virtual void implOnError(const ErrInfo& error) = 0;
    virtual void implOnClose(const ErrInfo& error) = 0;

    int GetSystemHandle() const { return _handle.load(); }
    bool IsHandleValid() const { return _handle.load() != -1; }
    // Hands the open handle to the caller; the socket will not close it.
    int ExtractSystemHandle() { return _handle.exchange(-1); }
    bool SetSocketBlockingMode(bool blocking);

    operator SockMutex&() { return _sockMutex; }
    SockMutex& GetSockMutex() { return _sockMutex; }

    std::chrono::steady_clock::time_point GetConnectStartTime() const { return _connectStart; }
    std::chrono::steady_clock::time_point GetConnectEndTime() const { return _connectEnd; }
    std::chrono::steady_clock::duration GetConnectTime() const { return _connectEnd - _connectStart; }

    // Takes the socket out of its reactor and closes the handle; false when there was no handle.
    bool doClose();
    void OnError(const ErrInfo& error);
    void OnClose(const ErrInfo& error);
    void LogRecord(const wchar_t* text);
    void doLogSocketEvents(const wchar_t* kind, unsigned events);

    INetManagerImpl& GetNetManagerImpl() const { return _manager; }
    const std::wstring& GetName() const { return _name; }
    bool IsLogOn() const { return _logOn; }
    // The socket's identity in log records: the low 32 bits of the address of this part.
    uint32_t GetIdentity() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    // -1 while not in a reactor table.
    int GetTableIndex() const { return _tableIndex.load(); }

    // The event list of a log record, e.g. "FD_ACCEPT FD_READ SOCK_ERR ".
    static std::wstring EventsToStr(unsigned events);

protected:
    void _SetSystemHandle(int handle) { _handle.store(handle); }
    void _WriteLog(const std::wstring& text, int level) const;

    SockMutex _sockMutex;
    std::shared_ptr<IDebugLog> _log;
    INetManagerImpl& _manager;
    std::wstring _name;
    bool _logOn = false;
    std::chrono::steady_clock::time_point _connectStart{};
    std::chrono::steady_clock::time_point _connectEnd{};

private:
    friend class NetManager;

    std::atomic<int> _handle{-1};
    std::atomic<int> _tableIndex{-1};
    cmn::UsageCounter<BaseSock> _usage{"BaseSock"};
    // Written by the reactor (any thread that reports a send block) under the socket lock.
    std::atomic<bool> _writeWatch{false};
};

}  // namespace Network
