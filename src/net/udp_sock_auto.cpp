// src/net/udp_sock_auto.cpp
#include "net/udp_sock_auto.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/threads/singleton_mutex_allocator.h"
#include "net/net_manager_interfaces.h"

#include <pthread.h>

#include <chrono>

namespace Network {

namespace {

// Wraps a UDP socket that may fail to open and keeps retrying from a background thread until it
// opens or is closed. A failed Open() keeps its settings, marks the socket as waiting and hands it
// to a process-wide opener, which calls TryOpen() on a timer. Sends go to the inner socket once
// there is one and are refused until then. The opener holds its own lock while it takes a socket's
// lock, so code holding a socket's lock must not call into the opener.
const char* const kUdpSockAutoSource = "subm_common/src/sockets/UdpSockAuto";

SingletonMutexAllocator g_openerAllocator;
IUdpSockAutoOpener* g_opener = nullptr;

// Keeps the low 32 bits as a short log label, so 0x00007F12ABCD1230 prints as ABCD1230; two
// objects can share a label.
uint32_t LowBits(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

template <class T> IUdpSockAutoOpenerPtrBase<T>::IUdpSockAutoOpenerPtrBase()
{
    g_openerAllocator.EnsureAllocatedMutex(false);
}

// Ignores the source and registers with the allocator itself, because each handle makes its own
// release in Finalize().
template <class T> IUdpSockAutoOpenerPtrBase<T>::IUdpSockAutoOpenerPtrBase(const IUdpSockAutoOpenerPtrBase&)
{
    g_openerAllocator.EnsureAllocatedMutex(false);
}

template <class T> T* IUdpSockAutoOpenerPtrBase<T>::operator->()
{
    // The lock covers only the lazy creation, not the call made through the returned pointer, so
    // the handle must stay unfinalized during that call.
    std::lock_guard lock(*g_openerAllocator.GetMutex());
    if (!g_opener) {
        g_opener = new UdpSockAutoOpener();
    }
    return g_opener;
}

template <class T> void IUdpSockAutoOpenerPtrBase<T>::Finalize()
{
    // A repeated call must not release the same handle's hold twice.
    if (_finalized) {
        return;
    }
    _finalized = true;
    IUdpSockAutoOpener* doomed = nullptr;
    const bool last = g_openerAllocator.ReleaseMutex(
        [](void* context) {
            *static_cast<IUdpSockAutoOpener**>(context) = g_opener;
            g_opener = nullptr;
        },
        &doomed);
    if (last) {
        // Deleted after ReleaseMutex() has returned, since the destructor joins the worker thread
        // and can block for a whole open attempt.
        delete doomed;
    }
}

template class IUdpSockAutoOpenerPtrBase<IUdpSockAutoOpener>;

namespace {

// Keeps the opener, once made, until the process exits.
IUdpSockAutoOpenerPtrBase<IUdpSockAutoOpener> g_openerHandle;

}  // namespace

UdpSockAutoOpener::UdpSockAutoOpener()
{
    _sockets.reserve(500);
    // Started last, so the worker finds the list already reserved.
    _thread = std::thread([this] { ThreadBody(); });
}

UdpSockAutoOpener::~UdpSockAutoOpener()
{
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between
        // testing _stop and going to sleep.
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wakeup.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void UdpSockAutoOpener::TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock)
{
    std::lock_guard lock(_mutex);
    // The list holds weak references, so waiting here does not keep an abandoned socket alive. The
    // worker is not woken; the entry gets its turn on the next pass.
    _sockets.push_back(sock);
}

void UdpSockAutoOpener::ThreadBody()
{
    pthread_setname_np(pthread_self(), "UdpSockReopen");
    std::unique_lock lock(_mutex);
    while (!_stop) {
        for (size_t i = 0; i < _sockets.size();) {
            const auto sock = _sockets[i].lock();
            if (!sock || sock->TryOpen()) {
                // The last entry fills the gap and i stays put, so the moved entry is tried next:
                // with A, B, C and A done, the list becomes C, B and C is examined at index 0.
                _sockets[i] = std::move(_sockets.back());
                _sockets.pop_back();
            } else {
                ++i;
            }
        }
        // Waiting releases the lock, which lets new sockets be added between passes; a stop
        // request ends the wait early.
        _wakeup.wait_for(lock, std::chrono::seconds(kRetrySeconds), [this] { return _stop; });
    }
}

std::shared_ptr<IUdpSock> CreateUdpSockAuto(INetManager& manager)
{
    return UdpSockAuto::Create(manager);
}

std::shared_ptr<UdpSockAuto> UdpSockAuto::Create(INetManager& manager)
{
    return std::make_shared<UdpSockAuto>(manager);
}

UdpSockAuto::UdpSockAuto(INetManager& manager)
    : _log(Environment()->DebugLog()), _logPrefix(wstring_format(L"UdpSockAuto(%08X): ", LowBits(this))),
      _manager(manager), _sendErrState(_logPrefix + L"SendErrState"),
      _openErrState(_logPrefix + L"OpenErrState")
{
    // Decided once at construction, so later changes to the log level or enabled names do not
    // affect this socket.
    _logOn = _log && _log->GetLogLevel() > 1 &&
             (_log->IsLogEnabled(L"NetManager") || _log->IsLogEnabled(L"UdpSockAuto"));
    _Record(L"Socket created");
}

UdpSockAuto::~UdpSockAuto()
{
    Close();
    _Record(L"Socket destroyed");
}

// Takes _mutex to copy the prefix, so call it only after releasing that lock.
void UdpSockAuto::_Record(const std::wstring& text) const
{
    if (_logOn) {
        std::wstring prefix;
        {
            std::lock_guard lock(_mutex);
            prefix = _logPrefix;
        }
        _log->LogRecord(prefix + text);
    }
}

std::shared_ptr<IUdpSock> UdpSockAuto::_GetSock() const
{
    std::lock_guard lock(_mutex);
    return _sock;
}

INetManager* UdpSockAuto::GetNetManager() const
{
    const auto sock = _GetSock();
    return sock ? sock->GetNetManager() : &_manager;
}

UdpSockInfo UdpSockAuto::GetUdpSockInfo() const
{
    std::lock_guard lock(_mutex);
    return _info;
}

// Null while no inner socket is open; the raw pointer does not keep the socket alive.
UdpSock* UdpSockAuto::GetUdpSockPtr()
{
    const auto sock = _GetSock();
    return sock ? sock->GetUdpSockPtr() : nullptr;
}

bool UdpSockAuto::IsReopenRequested() const
{
    std::lock_guard lock(_mutex);
    return _reopenRequested;
}

// An error from the open attempt is still returned although retries continue, so a caller that no
// longer wants the socket has to call Close(). A second Open() is refused while a retry is pending
// or a socket is open.
ErrInfo UdpSockAuto::Open(const UdpSockInfo& info)
{
    ErrInfo result("Open", kUdpSockAutoSource, __LINE__);
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard lock(_mutex);
        if (_reopenRequested) {
            return result.StrError(_logPrefix + L"Open() - Reopen already requested");
        }
        if (_sock) {
            return result.StrError(_logPrefix + L"Open() - Socket already opened");
        }
        _logPrefix =
            wstring_format(L"UdpSockAuto(%08X): RecvAddr=\"%ls\": ", LowBits(this), info.RecvAddr.ToString());
        _openErrState.SetInfoStr(_logPrefix + L"OpenErrState");
        _sendErrState.SetInfoStr(_logPrefix + L"SendErrState");
        sock = _manager.CreateUdpSock();
        // Stored before the attempt, because TryOpen() reuses these settings after a failure.
        _info = info;
        if (sock) {
            result = sock->Open(_info);
        } else {
            result.StrError(L"UDP socket: the reactor made no socket");
        }
        _openErrState.SetState(result);
        if (result.IsOk()) {
            _sock = sock;
        } else {
            // Set before the opener sees the socket, so its first attempt does not find it cancelled.
            _reopenRequested = true;
        }
    }
    if (result.IsOk()) {
        _Record(L"Socket opened");
        return result;
    }
    _Record(wstring_format(L"%ls UDP auto socket init auto due to open fault; Error: %ls", _logPrefix,
                           result.GetErrorTextShort()));
    IUdpSockAutoOpenerPtrBase<IUdpSockAutoOpener> opener;
    // Called with _mutex released to respect the lock order; shared_from_this() needs an object
    // owned by a shared_ptr, as Create() makes.
    opener->TakeCareOfOpeningFor(shared_from_this());
    return result;
}

// Returning true tells the opener to drop its entry, which covers success, cancellation and a
// duplicate entry left by Close() followed by another Open(). The attempt runs under _mutex, so
// Close() either cancels it beforehand or finds the new socket afterwards.
bool UdpSockAuto::TryOpen()
{
    std::unique_lock lock(_mutex);
    if (_sock || !_reopenRequested) {
        // Open already, or closed meanwhile: nothing more to do.
        return true;
    }
    auto sock = _manager.CreateUdpSock();
    ErrInfo result("TryOpen", kUdpSockAutoSource, __LINE__);
    if (sock) {
        result = sock->Open(_info);
    } else {
        result.StrError(L"UDP socket: the reactor made no socket");
    }
    _openErrState.SetState(result);
    const std::wstring prefix = _logPrefix;
    if (result.IsOk()) {
        _sock = std::move(sock);
        _reopenRequested = false;
    }
    lock.unlock();
    if (_logOn) {
        _log->LogRecord(wstring_format(L"%ls UDP auto socket re-open attempt done, Result: %ls", prefix,
                                       result.IsOk() ? std::wstring(L"OK") : result.GetErrorTextShort()));
    }
    return result.IsOk();
}

void UdpSockAuto::Close()
{
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard lock(_mutex);
        sock = std::move(_sock);
        _sock.reset();
        // Cancels a pending retry: the opener's next TryOpen() sees the cleared flag and drops the
        // entry.
        _reopenRequested = false;
    }
    if (sock) {
        // Closed outside the lock, so other callers do not wait on it; a repeated Close() finds no
        // socket and does nothing.
        sock->Close();
        _Record(L"Socket closed ");
    }
}

ErrInfo UdpSockAuto::_NotOpened(const char* method, const wchar_t* text)
{
    ErrInfo err(method, kUdpSockAutoSource, __LINE__);
    err.StrError(text);
    return err;
}

ErrInfo UdpSockAuto::SetSendAddr(const SockAddr& addr)
{
    std::shared_ptr<IUdpSock> sock;
    std::wstring prefix;
    {
        std::lock_guard lock(_mutex);
        sock = _sock;
        prefix = _logPrefix;
        if (sock) {
            // Kept in step with the inner socket so GetUdpSockInfo() reports the new address;
            // while unopened, the address is refused and not remembered.
            _info.SendAddr = addr;
        }
    }
    if (!sock) {
        return _NotOpened("SetSendAddr", (prefix + L"SetSendAddr() - socket not opened").c_str());
    }
    if (_logOn) {
        _log->LogRecord(
            wstring_format(L"%ls UDP auto socket SetSendAddr: SendAddr = \"%ls\"", prefix, addr.ToString()));
    }
    return sock->SetSendAddr(addr);
}

template <class... Args> ErrInfo UdpSockAuto::_Forward(Args&&... args)
{
    const auto sock = _GetSock();
    if (!sock) {
        ErrInfo err = _NotOpened("Send", L"Send() - socket not opened");
        return _sendErrState.SetState(err);
    }
    ErrInfo ok("Send", kUdpSockAutoSource, __LINE__);
    // Clears the "not opened" state before sending; the inner socket's own result goes straight to
    // the caller and is not recorded here.
    _sendErrState.SetState(ok);
    return sock->Send(std::forward<Args>(args)...);
}

ErrInfo UdpSockAuto::Send(const char* data, size_t len, const SockAddr& to)
{
    return _Forward(data, len, to);
}

ErrInfo UdpSockAuto::Send(std::shared_ptr<Packet> packet, const SockAddr& to)
{
    return _Forward(std::move(packet), to);
}

// The packet is taken by value, so a refused send still consumes it.
ErrInfo UdpSockAuto::Send(std::unique_ptr<Packet> packet, const SockAddr& to)
{
    return _Forward(std::move(packet), to);
}

}  // namespace Network
