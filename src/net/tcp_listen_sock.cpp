/*
 * Listens on one IPv4 address and turns each accepted connection into a socket object served by a
 * reactor. Open() must succeed first: it binds, listens and then registers with the reactor, whose
 * accept events arrive in HandleSocketEvents(). A plain connection is offered to the owner in that
 * same call, while a TLS one carries a completion function that makes the offer after its
 * handshake. The socket lock guards the handle and the settings, and the owner pointer has a
 * second mutex for readers on other threads. A shortage of descriptors or memory takes the
 * listener out of the watch until a timer brings it back.
 */
#include "net/tcp_listen_sock.h"

#include "common/debug_log.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "net/net_manager_multi.h"
#include "net/tcp_secure_sock.h"
#include "net/tcp_sock.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Network {

namespace {

constexpr const char* kTcpListenSockSource = "subm_common/src/sockets/TcpListenSock";

}  // namespace

// The format must begin with conversions for the name, the handle and the identity, in that order,
// because these are put in front of args. Nothing is formatted while logging is off.
template <typename... Args>
void TcpListenSock::ListenLog(int level, const wchar_t* format, const Args&... args) const
{
    if (!IsLogOn())
        return;
    if (auto log = _log)
        log->LogRecord(wstring_format(format, GetName().c_str(), GetSystemHandle(), GetIdentity(), args...),
                       level);
}

TcpListenSock::TcpListenSock(INetManagerImpl& reactor) : BaseSock(reactor, L"TcpListenSock")
{
    if (IsLogOn())
        if (auto log = _log)
            log->LogRecord(
                wstring_format(L"%ls: TCP server socket created (%08X)", GetName().c_str(), GetIdentity()),
                0);
}

TcpListenSock::~TcpListenSock()
{
    TcpListenSock::Close();
    if (IsLogOn())
        if (auto log = _log)
            log->LogRecord(
                wstring_format(L"%ls: TCP server socket destroyed (%08X)", GetName().c_str(), GetIdentity()),
                0);
}

INetManager* TcpListenSock::GetNetManager() const
{
    return &GetNetManagerImpl();
}

// Works only while a shared_ptr holds the listener; otherwise shared_from_this() throws.
std::shared_ptr<BaseSock> TcpListenSock::SharedFromThis()
{
    return std::static_pointer_cast<BaseSock>(shared_from_this());
}

unsigned TcpListenSock::GetType() const
{
    return kSockTypeListen;
}

unsigned TcpListenSock::GetHandlerEventMask() const
{
    return kFdAccept;
}

uint64_t TcpListenSock::GetLoadFactor() const
{
    return _info.loadFactor;
}

// Only the copying happens under the mutex. Callers lock the weak pointer afterwards, so no owner
// callback runs with _ownerMutex held.
std::weak_ptr<ITcpListenSockManager> TcpListenSock::Owner() const
{
    std::lock_guard lock(_ownerMutex);
    return _info.owner;
}

void TcpListenSock::implOnError(const ErrInfo& error)
{
    // The strong pointer keeps the owner alive through the callback; once the owner is gone the
    // error is dropped here.
    if (auto owner = Owner().lock())
        owner->OnError(this, error);
}

void TcpListenSock::implOnClose(const ErrInfo&) {}

// Builds the listening socket step by step under the socket lock; a failure after the descriptor
// exists goes through Close(). Since Close() takes the same lock, that lock has to allow re-entry
// by the thread holding it.
ErrInfo TcpListenSock::Open(const TcpListenSockInfo& info)
{
    SockLock lock(GetSockMutex(), L"Open", 5);
    ErrInfo err("Open", kTcpListenSockSource, __LINE__);
    {
        // The socket lock is not enough here, because Owner() reads _info.owner under _ownerMutex
        // alone.
        std::lock_guard ownerLock(_ownerMutex);
        _info = info;
    }
    if (!_info.localAddr.IsSet())
        return err.StrError(L"server socket: undefined local address for listening");
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1)
        return err.ApiError(static_cast<uint32_t>(os::GetLastSysErrCode()), L"server socket: create failed");
    // Recorded before the next step can fail, so that Close() has a handle to work on.
    _SetSystemHandle(fd);
    const int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        // The code is read before Close(), whose own system calls may overwrite errno.
        const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
        Close();
        return err.ApiError(code, L"server socket: setsockopt SO_REUSEADDR failed");
    }
    // Shared by the bind and listen failures. The format has to take five values: name, handle,
    // identity, local address and error text.
    auto failed = [&](const wchar_t* format) -> ErrInfo {
        const auto code = os::GetLastSysErrCode();
        Close();
        err.ApiError(static_cast<uint32_t>(code),
                     wstring_format(format, GetName().c_str(), GetSystemHandle(), GetIdentity(),
                                    _info.localAddr.ToString().c_str(),
                                    os::SystemErrCodeTextW(code).c_str()));
        return err;
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_info.localAddr)),
               sizeof(sockaddr_in)) != 0)
        return failed(L"%ls: TCP server socket %d (%08X) bind() has failed; host = \"%ls\"; Error: %ls");
    ListenLog(0, L"%ls: open TCP server socket %d (%08X): host = %ls", _info.localAddr.ToString().c_str());
    // The backlog is a request; the kernel lowers it to its own limit if that is smaller.
    if (::listen(fd, 4096) != 0)
        return failed(L"%ls: TCP server socket %d (%08X) listen() has failed; host = \"%ls\"; Error: %ls");
    // The reactor is told last, so it starts watching a socket that already listens.
    if (!GetNetManagerImpl().NotifySocketOpened(*this)) {
        const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
        Close();
        return err.ApiError(code, L"server socket: post-open in netmanager failed");
    }
    return err;
}

void TcpListenSock::Close()
{
    ListenLog(0, L"%ls: close TCP server socket %d (%08X)");
    SockLock lock(GetSockMutex(), L"CloseListeningTCP", 5);
    {
        // With the owner gone, a TLS handshake that finishes later finds nobody in its completion
        // function and closes its connection.
        std::lock_guard ownerLock(_ownerMutex);
        _info.owner.reset();
    }
    if (_paused && GetSystemHandle() != -1) {
        // Back into the table so that closing takes it out as usual.
        _paused = false;
        GetNetManagerImpl().AddSocketToService(SharedFromThis());
    }
    doClose();
}

INetManagerImpl* TcpListenSock::PickReactor() const
{
    INetManagerImpl* own = &GetNetManagerImpl();
    INetManagerMulti* pool = own->GetParentMultiManager();
    if (!pool)
        return own;
    // The cast gives null when the pool has no reactor to offer or one of another type; the
    // listener's own reactor then takes the connection.
    auto* least = dynamic_cast<INetManagerImpl*>(pool->GetLeastLoadedNetManager());
    return least ? least : own;
}

// The caller holds the socket lock and has checked that the handle is open and accepting is not
// yet paused. The handle is kept, so new connections go on queueing in the kernel meanwhile.
void TcpListenSock::PauseAccepting()
{
    // Level-triggered readiness would report the pending connection on every pass: leave the reactor's
    // watch and come back when the timer fires.
    auto self = SharedFromThis();
    INetManagerImpl& reactor = GetNetManagerImpl();
    reactor.NotifySocketClosed(*this);
    _paused = true;
    reactor.SetTimerEvent(*this, kAcceptPauseMs);
}

void TcpListenSock::ResumeAccepting()
{
    SockLock lock(GetSockMutex(), L"ResumeAccepting", 5);
    // The timer can fire after Close() has cleared the flag or the handle, and then there is
    // nothing to bring back.
    if (!_paused || GetSystemHandle() == -1)
        return;
    _paused = false;
    INetManagerImpl& reactor = GetNetManagerImpl();
    reactor.AddSocketToService(SharedFromThis());
    if (!reactor.NotifySocketOpened(*this)) {
        ErrInfo err("ResumeAccepting", kTcpListenSockSource, __LINE__);
        err.ApiError(static_cast<uint32_t>(os::GetLastSysErrCode()),
                     L"server socket: post-open in netmanager failed");
        OnError(err);
    }
}

void TcpListenSock::OnTimerEvent()
{
    ResumeAccepting();
}

// Takes at most one connection per call. The result is false when none was accepted or its TLS
// session could not start, and true otherwise, even if the connection was then refused and closed.
bool TcpListenSock::HandleSocketEvents(unsigned events)
{
    doLogSocketEvents(L"TCP listening", events);
    if (events == 0)
        return false;
    if (events & kFdClose)
        ListenLog(0, L"%ls: TCP server socket %d (%08X): event = CLOSE");
    if (!(events & kFdAccept)) {
        ListenLog(0, L"%ls: TCP server socket %d (%08X): event = %08X", events);
        return false;
    }
    ListenLog(0, L"%ls: TCP server socket %d (%08X): event = ACCEPT");
    int listenHandle = -1;
    TcpSockInfo info;
    {
        // Handle and settings are copied under the lock, so that accept() and the making of the
        // new socket run without it.
        SockLock lock(GetSockMutex(), L"server socket: HandleSocketEvents", 5);
        listenHandle = GetSystemHandle();
        if (listenHandle == -1 || _paused || !_info.localAddr.IsSet() || Owner().expired())
            return false;
        info = _info;
    }
    info.remoteAddr.Clear();
    socklen_t len = sizeof(sockaddr_in);
    // The peer address is written straight into the SockAddr, which has exactly the layout of a
    // sockaddr_in.
    const int fd =
        ::accept(listenHandle, reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(info.remoteAddr)), &len);
    if (fd == -1) {
        const int code = errno;
        // No fault: a client may have withdrawn between the readiness report and this call.
        if (code == EAGAIN || code == EWOULDBLOCK)
            return false;
        {
            ErrInfo err("HandleSocketEvents", kTcpListenSockSource, __LINE__);
            err.ApiError(static_cast<uint32_t>(code), L"server socket: accept failed");
        }
        // Only a shortage of descriptors or memory pauses the listener. Other codes, such as
        // ECONNABORTED, concern a single connection, and the watch goes on.
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            SockLock lock(GetSockMutex(), L"", 5);
            // Checked again because the lock was free during accept() and Close() may have run in
            // between.
            if (GetSystemHandle() != -1 && !_paused)
                PauseAccepting();
        }
        return false;
    }
    ListenLog(0, L"%ls: TCP server socket %d (%08X): incoming connection from %ls",
              info.remoteAddr.ToString().c_str());

    INetManagerImpl* target = PickReactor();
    std::shared_ptr<TcpSock> sock = info.secure ? std::make_shared<TcpSecureSock>(*target, fd, info)
                                                : std::make_shared<TcpSock>(*target, fd, info);

    // The new socket's reactor may read from it before the owner has named who receives its callbacks.
    if (!info.secure)
        sock->HoldCallbacksForOwner();

    // Held to the end of the method, so a plain connection's OnAccept() runs with the listener's
    // socket lock taken.
    SockLock lock(GetSockMutex(), L"", 5);
    target->AddSocketToService(sock->SharedFromThis());
    if (info.secure) {
        // The session and the step that names the owner are in place before the socket's reactor watches
        // it: the client's first handshake bytes may already be waiting, and read without a session they
        // would be lost.
        if (!sock->OnAcceptEvent())
            return false;
        // Both references are weak: the function is stored in the new socket, and a strong pointer
        // to that socket would keep it alive for good.
        std::weak_ptr<TcpListenSock> weakListener = weak_from_this();
        std::weak_ptr<TcpSock> weakSock = sock;
        // Runs from OnHandshakeComplete(), which closes the connection when the result is false.
        sock->SetAcceptCompletion([weakListener, weakSock]() {
            auto listener = weakListener.lock();
            if (!listener)
                return false;
            auto accepted = weakSock.lock();
            if (!accepted)
                return false;
            auto owner = listener->Owner().lock();
            if (!owner) {
                accepted->Close();
                return false;
            }
            std::weak_ptr<ITcpSockManager> manager = owner->OnAccept(listener.get(), accepted);
            // An expired manager is how the owner refuses a connection.
            if (manager.expired()) {
                accepted->Close();
                return false;
            }
            accepted->SetSockManager(std::move(manager));
            return true;
        });
    }
    if (!target->NotifySocketOpened(*sock)) {
        const auto code = os::GetLastSysErrCode();
        if (auto log = _log)
            log->LogRecord(
                wstring_format(L"%ls: Incoming TCP connection socket %d (%08X): NetManager failed post-open "
                               L"setup: error %d (%ls)",
                               GetName().c_str(), sock->GetSystemHandle(), sock->GetIdentity(),
                               static_cast<int>(code), os::SystemErrCodeTextW(code).c_str()));
        sock->Close();
        return true;
    }
    if (info.secure)
        return true;
    // Asked for anew, since the owner may have gone after the check made before accept().
    auto owner = Owner().lock();
    if (!owner) {
        sock->Close();
        return true;
    }
    std::weak_ptr<ITcpSockManager> manager = owner->OnAccept(this, sock);
    if (manager.expired()) {
        sock->Close();
        return true;
    }
    sock->SetSockManager(std::move(manager));
    if (IsLogOn())
        if (auto log = _log)
            log->LogRecord(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X) added OK",
                                          GetName().c_str(), sock->GetSystemHandle(), sock->GetIdentity()),
                           2);
    return true;
}

}  // namespace Network
