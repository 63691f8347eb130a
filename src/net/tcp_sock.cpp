/*
 * Runs a non-blocking TCP socket for a reactor: it opens or adopts a connection, moves queued
 * packets into the kernel and hands received bytes to an owner held by weak reference. Senders
 * append to _sendQueue and notify the reactor; HandleSocketEvents then takes connect,
 * preprocessing, writing and reading in that order under the socket lock. _writeReady and
 * _readReady carry over between passes until the kernel answers EAGAIN. Virtual steps such as
 * OnTcpConnectCompleted, PreprocessOutboundData and ProcessInboundData let a derived class put its
 * own protocol between queue and owner. Reports to the owner come before Close, because closing
 * drops the owner reference.
 */
#include "net/tcp_sock.h"

#include "common/debug_log.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "common/time/clock.h"
#include "net/packet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Network {

namespace {

constexpr const char* kTcpSockSource = "subm_common/src/sockets/TcpSock";

// The result counts as OK until StrError or ApiError puts a failure into it, so methods here also
// return a fresh one to signal success.
ErrInfo TcpSockMakeErr(const char* function)
{
    return ErrInfo(function, kTcpSockSource, __LINE__);
}

// Turns off Nagle's algorithm, so that a small packet does not wait for the acknowledgement of
// earlier ones.
bool SetNoDelay(int fd)
{
    const int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

}  // namespace

TcpSock::TcpSock(INetManagerImpl& reactor) : BaseSock(reactor, L"TcpSock")
{
    if (LogIsOnForSock())
        WriteLog(wstring_format(L"%ls: TCP socket created (%08X) (outgoing)", SockName().c_str(), SockId()),
                 2);
}

TcpSock::TcpSock(INetManagerImpl& reactor, int handle, const TcpSockInfo& info)
    : BaseSock(reactor, L"TcpSock")
{
    _SetSystemHandle(handle);
    _info = info;
    // An accepted handle is connected already, so the state skips Connecting and this path does
    // not call the owner's OnConnect.
    _state = Connected;
    SockLog(2, L"%ls: TCP socket created %d (%08X) (incoming); state = Connected");
    if (_info.noDelay && !SetNoDelay(handle)) {
        ErrInfo err = TcpSockMakeErr("TcpSock");
        err.ApiError(static_cast<uint32_t>(errno), L"TCP socket: setsockopt TCP_NODELAY failed");
    }
}

TcpSock::~TcpSock()
{
    // The qualified call names the version that runs: during destruction a virtual call could not
    // reach a derived class's Close any more.
    TcpSock::Close();
    if (LogIsOnForSock())
        WriteLog(wstring_format(L"%ls: TCP socket destroyed (%08X)", SockName().c_str(), SockId()), 2);
}

bool TcpSock::LogIsOnForSock() const
{
    return IsLogOn() && _log;
}

void TcpSock::WriteLog(const std::wstring& text, int level) const
{
    // The local copy makes the pointer that is tested the same one that is used.
    if (auto log = _log)
        log->LogRecord(std::wstring_view(text), level);
}

const std::wstring& TcpSock::SockName() const
{
    return GetName();
}

uint32_t TcpSock::SockId() const
{
    return GetIdentity();
}

// Yields null once the owner is gone, and also after CloseTcpPart has reset the reference, so
// callers must test the result.
std::shared_ptr<ITcpSockManager> TcpSock::LockManager() const
{
    return _info.sockManager.lock();
}

void TcpSock::SetAcceptCompletion(std::function<bool()> callback)
{
    // The handshake that runs it completes under this lock, possibly on another reactor's thread.
    SockLock lock(GetSockMutex(), L"SetAcceptCompletion", 5);
    _acceptCompletion = std::move(callback);
}

// Sets the owner and, if callbacks were being held since HoldCallbacksForOwner, replays them to it
// in the order they arrived. The whole replay runs under the socket lock, so newer events handled
// under that lock can't overtake the held ones.
void TcpSock::SetSockManager(std::weak_ptr<ITcpSockManager> manager)
{
    SockLock lock(GetSockMutex(), L"SetSockManager", 5);
    _info.sockManager = std::move(manager);
    if (!_holdingForOwner)
        return;
    // Cleared before the replay, because DeliverToOwner, implOnClose and implOnError would
    // otherwise put each callback straight back into _held.
    _holdingForOwner = false;
    std::vector<HeldCallback> held;
    held.swap(_held);
    // What the owner closed itself it does not hear of; a close the peer or an error made it does.
    const bool closedByOwner =
        GetSystemHandle() == -1 &&
        std::none_of(held.begin(), held.end(), [](const auto& h) { return !h.packet; });
    // Held packets are dropped here as well. With a packet and a close held, the close entry shows
    // that the owner did not do it, and both are replayed.
    if (closedByOwner)
        return;
    for (auto& callback : held) {
        if (callback.packet)
            DeliverToOwner(std::move(callback.packet)).Silent();
        else if (callback.close)
            implOnClose(callback.error);
        else
            implOnError(callback.error);
    }
}

// From here on data, errors and closes pile up in _held instead of reaching an owner, until
// SetSockManager names one.
void TcpSock::HoldCallbacksForOwner()
{
    SockLock lock(GetSockMutex(), L"HoldCallbacksForOwner", 5);
    _holdingForOwner = true;
}

INetManager* TcpSock::GetNetManager() const
{
    return &GetNetManagerImpl();
}

void TcpSock::LogRecord(const wchar_t* text)
{
    BaseSock::LogRecord(text);
}

bool TcpSock::IsHandleValid() const
{
    return BaseSock::IsHandleValid();
}

// Works only while a shared_ptr owns the socket, so it must not be called from a constructor.
std::shared_ptr<BaseSock> TcpSock::SharedFromThis()
{
    return std::static_pointer_cast<BaseSock>(shared_from_this());
}

unsigned TcpSock::GetType() const
{
    return kSockTypeTcp;
}

uint64_t TcpSock::GetLoadFactor() const
{
    return _info.loadFactor;
}

unsigned TcpSock::GetHandlerEventMask() const
{
    // The two masks differ only in bit 0x40, which is asked for only while the connect is pending.
    return _state == Connecting ? 0x5eu : 0x1eu;
}

bool TcpSock::IsConnectInProgress() const
{
    return _state == Connecting;
}

// True when packets are waiting in the queue; it says nothing about whether the kernel has room,
// which _writeReady tracks.
bool TcpSock::IsReadyToSend() const
{
    return !_sendQueue.Empty();
}

size_t TcpSock::GetQueueSize() const
{
    return _sendQueue.Size();
}

ITcpSock::ConnectState TcpSock::GetConnectState() const
{
    // A missing handle overrides _state, so a closed socket reads as Disconnected whatever the
    // state field holds.
    return GetSystemHandle() == -1 ? Disconnected : _state.load();
}

void TcpSock::implOnError(const ErrInfo& error)
{
    if (_holdingForOwner) {
        // An entry without a packet is an error or a close; the last field tells which, and the
        // replay in SetSockManager relies on it.
        _held.push_back({nullptr, error, false});
        return;
    }
    if (auto owner = LockManager())
        owner->OnError(this, error);
}

void TcpSock::implOnClose(const ErrInfo& error)
{
    if (_holdingForOwner) {
        _held.push_back({nullptr, error, true});
        return;
    }
    if (auto owner = LockManager())
        owner->OnClose(this, error);
}

// Starts an outgoing connection and normally returns while it is still in progress; success here
// means only that the attempt was started and registered with the reactor. Once the socket exists,
// a failing step closes it before returning, so the caller gets either a registered socket or
// none.
ErrInfo TcpSock::Open(const TcpSockInfo& info)
{
    SockLock lock(GetSockMutex(), L"outgoing TCP connection: Open", 5);
    ErrInfo err = TcpSockMakeErr("Open");
    _info = info;
    _sendQueue.Clear();
    // The offset counts bytes already written from the packet at the head of _sendQueue, so it
    // must be reset whenever the queue is cleared; otherwise the next connection would skip the
    // start of its first packet.
    _headOffset = 0;
    if (GetSystemHandle() != -1)
        return err.StrError(L"outgoing TCP connection: can not open socket");
    if (!_info.remoteAddr.IsSet())
        return err.ApiError(static_cast<uint32_t>(errno), L"outgoing TCP connection: undefined address");
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1) {
        _state = Disconnected;
        return err.ApiError(static_cast<uint32_t>(errno),
                            L"outgoing TCP connection: create socket failed (INVALID_SOCKET)");
    }
    _SetSystemHandle(fd);
    _connectStart = _connectEnd = std::chrono::steady_clock::now();
    // Both flags start out set, so the first passes try the kernel without waiting for an event;
    // EAGAIN then clears them.
    _writeReady = true;
    _readReady = true;
    _state = Connecting;
    SockLog(2, L"%ls: TCP socket %d (%08X) : non-blocking connect; state = Connecting");
    // Must precede connect(), which would otherwise block the caller, with the socket lock held,
    // until the peer answers.
    SetSocketBlockingMode(false);
    if (_info.noDelay && !SetNoDelay(fd)) {
        // Saved first, because Close makes calls of its own that may overwrite errno.
        const int code = errno;
        Close();
        return err.ApiError(static_cast<uint32_t>(code), L"TCP socket: setsockopt TCP_NODELAY failed");
    }
    const std::wstring remote = _info.remoteAddr.ToString();
    if (_info.localAddr.IsSet()) {
        const std::wstring local = _info.localAddr.ToString();
        // With no fixed local port, the kernel is told to pick one at connect() instead of bind().
        // It then knows the remote address and can reuse a local port for different peers, so many
        // outgoing connections don't exhaust the port range.
        if (_info.localAddr.GetPort() == 0) {
            const int one = 1;
            if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
                const int code = errno;
                Close();
                return err.ApiError(static_cast<uint32_t>(code),
                                    L"TCP socket: setsockopt IP_BIND_ADDRESS_NO_PORT failed");
            }
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_info.localAddr)),
                   sizeof(sockaddr_in)) != 0) {
            const int code = errno;
            // The text is built before Close, while the socket still has the handle that the
            // message shows.
            std::wstring text =
                FormatSock(L"%ls: TCP socket %d (%08X) bind() has failed : host = \"%ls\"; Error: %ls",
                           local.c_str(), os::SystemErrCodeTextW(code).c_str());
            Close();
            return err.ApiError(static_cast<uint32_t>(code), std::move(text));
        }
        SockLog(2, L"%ls: TCP socket %d (%08X) has been bound : host = \"%ls\"", local.c_str());
    }
    SockLog(4, L"%ls: TCP socket %d (%08X) : host = \"%ls\" : Invoke CONNECT", remote.c_str());
    const int rc =
        ::connect(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_info.remoteAddr)),
                  sizeof(sockaddr_in));
    if (rc == 0) {
        // Even an immediate connect leaves the state at Connecting: the switch to Connected and
        // the owner's OnConnect are left to HandleSocketEvents, so the owner is not called back
        // from inside its own Open.
        GetNetManagerImpl().NotifySocketConnected(*this);
        SockLog(4,
                L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned OK; state = Connecting. "
                L"OnConnect "
                L"will come from NetManager thread later",
                remote.c_str());
    } else if (errno == EINPROGRESS) {
        SockLog(4,
                L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() not completed; errno = EINPROGRESS; "
                L"state = "
                L"Connecting",
                remote.c_str());
    } else {
        const int code = errno;
        _state = Disconnected;
        const std::wstring codeText = os::SystemErrCodeTextW(code);
        SockLog(4,
                L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned = %d ; errno = %d (%ls); "
                L"state = "
                L"Disconnected",
                remote.c_str(), rc, code, codeText.c_str());
        err.ApiError(
            static_cast<uint32_t>(code),
            FormatSock(L"%ls: TCP socket %d (%08X) connect() has failed : host = \"%ls\"; Error: %ls",
                       remote.c_str(), codeText.c_str()));
        Close();
        return err;
    }
    if (!GetNetManagerImpl().NotifySocketOpened(*this)) {
        const int code = errno;
        std::wstring text = FormatSock(
            L"%ls: TCP socket %d (%08X) netmanager handling has failed : host = \"%ls\"; Error: %ls",
            remote.c_str(), os::SystemErrCodeTextW(code).c_str());
        Close();
        return err.ApiError(static_cast<uint32_t>(code), std::move(text));
    }
    SockLog(2, L"%ls: TCP socket %d (%08X) %ls: peer = \"%ls\"",
            IsConnectInProgress() ? L"connection in progress" : L"has been connected", remote.c_str());
    return err;
}

// One reactor pass over the socket. A close event is dealt with first and alone; otherwise the
// pass goes through connect, outbound preprocessing, writing and reading. Each step may close the
// socket, directly or through an owner callback, which is why the handle is tested again after
// each one.
bool TcpSock::HandleSocketEvents(unsigned events)
{
    doLogSocketEvents(L"TCP", events);
    _eventThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (events == 0 || GetSystemHandle() == -1)
        return false;
    if (events & kFdClose) {
        SockLog(2, L"%ls: TCP socket %d (%08X): event = CLOSE");
        {
            // Data that arrived together with the peer's FIN is delivered before the close is reported.
            SockLock lock(GetSockMutex(), L"OnClose", 5);
            // The first handle test ran without the lock, so another thread may have closed the
            // socket since.
            if (GetSystemHandle() != -1 && (events & kFdRead))
                ReadPass(true);
        }
        return OnCloseEvent();
    }
    SockLock lock(GetSockMutex(), L"OnConnect", 5);
    if (GetSystemHandle() == -1)
        return false;
    bool result = false;
    if (events & kFdConnect) {
        // Reading the pending error clears it: a refused connect, already reported to the owner, shows up
        // again as a clean completion. Only a socket with a peer is connected; the other one is closed
        // instead of waking the reactor on every pass.
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(GetSystemHandle(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            SockLog(2, L"%ls: TCP socket %d (%08X): CONNECT event without a peer; closing");
            Close();
            return false;
        }
        // Set before OnConnectEvent, because QueuePlain refuses packets in any other state and the
        // owner may send from within OnConnect.
        _state = Connected;
        result = OnConnectEvent();
        if (GetSystemHandle() == -1)
            return false;
    }
    if (IsConnectInProgress())
        result = true;
    if ((events & kFdWrite) && _state == Connected) {
        _writeReady = true;
        SockLog(4, L"%ls: TCP socket %d (%08X): event = WRITE");
    }
    // Runs before the write step, so that whatever a derived class queues here can leave in the
    // same pass. A failure is logged, and the pass goes on unless the socket was closed.
    ErrInfo pre = PreprocessOutboundData();
    if (!pre.IsOk()) {
        SockLog(0, L"%ls: TCP socket %d (%08X): event = READ; error of preprocessing application data [%ls]",
                pre.GetErrorStr().c_str());
        pre.Silent();
    }
    if (GetSystemHandle() == -1)
        return false;
    // Tests the remembered flag, not the event: packets queued after the last write event still go
    // out, since the kernel announced its room earlier.
    if (_writeReady)
        result = OnWriteEvent();
    if (GetSystemHandle() == -1)
        return false;
    if (events & kFdRead) {
        _readReady = true;
        SockLog(4, L"%ls: TCP socket %d (%08X): event = READ");
    }
    // ReadPass may stop at its byte limit with data left; the flag then stays set and a later pass
    // reads on without a new read event.
    if (_readReady)
        result = OnReadEvent();
    return result;
}

bool TcpSock::OnConnectEvent()
{
    SockLog(4, L"%ls: TCP socket %d (%08X): CONNECT event; state = Connected");
    ErrInfo e = OnTcpConnectCompleted();
    if (e.IsOk())
        return true;
    SockLog(0, L"%ls: TCP socket %d (%08X): Error %ls", e.GetErrorStr().c_str());
    e.Silent();
    Close();
    return false;
}

// The step that tells the owner of the connection. A derived class overrides it to finish a
// handshake of its own first; an error returned from it makes OnConnectEvent close the socket.
ErrInfo TcpSock::OnTcpConnectCompleted()
{
    _connectEnd = std::chrono::steady_clock::now();
    if (auto owner = LockManager())
        owner->OnConnect(this);
    return TcpSockMakeErr("OnTcpConnectCompleted");
}

bool TcpSock::OnReadEvent()
{
    if (!_readReady)
        return true;
    return ReadPass(false);
}

// Reads until the kernel has nothing more, the peer has shut down, an error occurs or the socket
// gets closed. In a normal pass kMaxReadBytesPerEvent also ends it, so that one busy peer can't
// hold the reactor thread. With draining set, neither end of stream nor an error is reported, as
// the caller does that.
bool TcpSock::ReadPass(bool draining)
{
    const uint64_t t0 = hrt::GetClock();
    bool result = false;
    ssize_t n = 0;
    const size_t chunkSize = std::max<size_t>(1, _info.recvChunkSize);
    // A reopened socket may have another recvChunkSize. Looking at the front chunk is enough,
    // because the spares are all allocated with one size.
    if (!_spareChunks.empty() && _spareChunks.front()->GetBufSize() != chunkSize)
        _spareChunks.clear();
    // One chunk per call at first; while the kernel fills every chunk it is given, more per call.
    size_t batch = 1;
    // Draining before a close reads everything: the peer sends no more.
    for (size_t total = 0; draining || total < kMaxReadBytesPerEvent; total += static_cast<size_t>(n)) {
        while (_spareChunks.size() < batch)
            _spareChunks.push_back(AllocateUdpPacket(chunkSize));
        iovec iov[kMaxReadBatch];
        for (size_t i = 0; i < batch; ++i)
            iov[i] = {_spareChunks[i]->GetDataPtr(), chunkSize};
        n = ::readv(GetSystemHandle(), iov, static_cast<int>(batch));
        // Nothing that could change errno runs between this break and its use below the loop.
        if (n < 0)
            break;
        SockLog(4, L"%ls: TCP socket %d (%08X): receive %d bytes", static_cast<int>(n));
        if (n == 0) {
            // At a close event the caller reports the close.
            if (!draining) {
                ErrInfo closed = TcpSockMakeErr("OnReadEvent");
                closed.StrError(L"TCP socket disconnected; read shutdown detected").Silent();
                // The owner has to be told before Close, which resets the reference that
                // implOnClose needs.
                OnClose(closed);
                Close();
            }
            break;
        }
        // Rounds up to the number of chunks touched. With 1000-byte chunks and n = 2500 this is
        // (2500 + 999) / 1000 = 3, filled with 1000, 1000 and 500 bytes; untouched chunks stay in
        // _spareChunks for the next read.
        const size_t filled = (static_cast<size_t>(n) + chunkSize - 1) / chunkSize;
        std::unique_ptr<Packet> chunks[kMaxReadBatch];
        std::move(_spareChunks.begin(), _spareChunks.begin() + static_cast<ptrdiff_t>(filled), chunks);
        _spareChunks.erase(_spareChunks.begin(), _spareChunks.begin() + static_cast<ptrdiff_t>(filled));
        size_t left = static_cast<size_t>(n);
        for (size_t i = 0; i < filled; ++i) {
            const size_t size = std::min(left, chunkSize);
            left -= size;
            chunks[i]->SetWrittenSize(size);
            ErrInfo delivered = ProcessInboundData(std::shared_ptr<Packet>(std::move(chunks[i])));
            result = delivered.IsOk();
            GetNetManagerImpl().NotifyStatCounter(INetManagerImpl::TcpRecvBytes,
                                                  static_cast<unsigned long>(size));
            // The owner may close the socket from its callback; the remaining chunks are then
            // dropped instead of delivered after the close.
            if (GetSystemHandle() == -1)
                break;
        }
        if (GetSystemHandle() == -1)
            break;
        // The last chunk may be only partly full and still count, so the batch doubles 1, 2, 4 and
        // so on up to kMaxReadBatch as long as each read reaches its last chunk.
        if (filled == batch)
            batch = std::min(batch * 2, kMaxReadBatch);
    }
    if (n < 0) {
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // The kernel buffer is empty, so reading pauses until the next read event sets the
            // flag again.
            _readReady = false;
            SockLog(4, L"%ls: TCP socket %d (%08X): receive nothing; errno == EWOULDBLOCK");
        } else if (!draining && GetSystemHandle() != -1) {
            WriteLog(FormatSock(L"%ls: TCP socket %d (%08X): receive error : errno == %d (%ls)", code,
                                os::SystemErrCodeTextW(code).c_str()),
                     0);
            SockLog(4, L"%ls: TCP socket %d (%08X): read error; errno == %d", code);
            ErrInfo failed = TcpSockMakeErr("OnReadEvent");
            failed.StrError(L"TCP socket disconnected; read error detected").Silent();
            OnClose(failed);
            Close();
        }
    }
    GetNetManagerImpl().NotifyStatistics(INetManagerImpl::TcpRecv, t0, hrt::GetClock());
    return GetSystemHandle() == -1 ? false : result;
}

ErrInfo TcpSock::ProcessInboundData(std::shared_ptr<Packet> packet)
{
    return DeliverToOwner(std::move(packet));
}

// Takes one of three ways: into _held while no owner is set yet, to the reactor as a CallbackJob
// when it post-processes asynchronously, or straight into the owner's OnDataReceived on this
// thread. In the last case the time spent in the owner is counted separately.
ErrInfo TcpSock::DeliverToOwner(std::shared_ptr<Packet> packet)
{
    ErrInfo err = TcpSockMakeErr("ProcessInboundData");
    if (_holdingForOwner) {
        _held.push_back({std::move(packet), ErrInfo(), false});
        return err;
    }
    auto owner = LockManager();
    if (!owner) {
        SockLog(4, L"%ls: TCP socket %d (%08X): SockManager is not initialized; can't call OnDataReceived()");
        return err.StrError(L"SockManager is not initialized; can't call OnDataReceived()");
    }
    SockLog(4, L"%ls: TCP socket %d (%08X): callback OnDataReceived()");
    INetManagerImpl& reactor = GetNetManagerImpl();
    if (reactor.IsAsyncPostProcessing()) {
        // The job gets weak references, so a waiting packet keeps neither the owner nor the socket
        // alive.
        reactor.NotifyPacketReceived(
            std::make_shared<CallbackJob>(_info.sockManager, weak_from_this(), std::move(packet)));
    } else {
        const uint64_t t0 = hrt::GetClock();
        owner->OnDataReceived(this, packet);
        reactor.NotifyStatistics(INetManagerImpl::TcpRecvCallback, t0, hrt::GetClock());
    }
    return err;
}

TcpSock::CallbackJob::CallbackJob(std::weak_ptr<ITcpSockManager> owner, std::weak_ptr<TcpSock> sock,
                                  std::shared_ptr<Packet> packet)
    : ICallbackJob(kSockTypeTcp), _owner(std::move(owner)), _sock(std::move(sock)), _packet(std::move(packet))
{}

// Time may have passed since the packet was read, so owner, socket and handle are checked again.
// The handle test happens under the socket lock, which Close also takes, so the socket can't be
// closed by another thread between test and callback.
void TcpSock::CallbackJob::Run()
{
    auto owner = _owner.lock();
    if (!owner)
        return;
    auto sock = _sock.lock();
    if (!sock)
        return;
    SockLock lock(sock->GetSockMutex(), L"", 5);
    if (sock->IsHandleValid())
        owner->OnDataReceived(sock.get(), _packet);
}

ErrInfo TcpSock::SendPacketPlain(std::shared_ptr<Packet> packet)
{
    return QueuePlain(&packet, 1);
}

// Appends packets to the send queue and wakes the reactor. It tests _state and not the virtual
// GetConnectState, so the TCP connection alone decides, whatever a derived class reports. It does
// not take _sendGroupMutex: the Send methods hold that around it.
ErrInfo TcpSock::QueuePlain(std::shared_ptr<Packet>* packets, size_t count)
{
    ErrInfo err = TcpSockMakeErr("Send");
    if (GetSystemHandle() == -1) {
        SockLog(0, L"%ls: TCP socket: %d (%08X) : send failure; socket is not open");
        return err.StrError(L"TCP send failure : Socket is not open").Silent();
    }
    if (_state != Connected) {
        SockLog(0, L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet");
        return err.StrError(L"TCP send failure : Socket is not connected yet").Silent();
    }
    // The move iterators give up the caller's pointers, so the array must not be used for its
    // packets afterwards.
    _sendQueue.PushBack(std::make_move_iterator(packets), std::make_move_iterator(packets + count));
    GetNetManagerImpl().NotifyPacketsReadyToSend(*this);
    return err;
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet> packet)
{
    std::lock_guard group(_sendGroupMutex);
    return SendPacketPlain(std::move(packet));
}

// Unlike QueuePlain, this asks the virtual GetConnectState, so a derived class can refuse packets
// although TCP is connected. The caller's array is passed without move iterators.
ErrInfo TcpSock::Send(std::shared_ptr<Packet>* packets, size_t count)
{
    ErrInfo err = TcpSockMakeErr("Send");
    if (GetSystemHandle() == -1) {
        SockLog(0, L"%ls: TCP socket: %d (%08X) : send failure; socket is not open");
        return err.StrError(L"TCP send failure : Socket is not open").Silent();
    }
    if (GetConnectState() != Connected) {
        SockLog(0, L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet");
        return err.StrError(L"TCP send failure : Socket is not connected yet").Silent();
    }
    if (count > 0) {
        std::lock_guard group(_sendGroupMutex);
        _sendQueue.PushBack(packets, packets + count);
    }
    GetNetManagerImpl().NotifyPacketsReadyToSend(*this);
    return err;
}

// Cuts the bytes into packets of at most sendChunkSize and gives them to send one by one: 2500
// bytes at 1000 become 1000, 1000 and 500. The first failure ends the loop, but chunks already
// accepted stay accepted. A length of zero sends nothing and succeeds.
ErrInfo TcpSock::SendInChunks(const void* data, size_t len,
                              const std::function<ErrInfo(std::shared_ptr<Packet>)>& send)
{
    const char* bytes = static_cast<const char*>(data);
    const size_t chunkSize = std::max<size_t>(1, _info.sendChunkSize);
    while (len > 0) {
        const size_t chunk = std::min(len, chunkSize);
        std::shared_ptr<Packet> packet = AllocateUdpPacket(chunk);
        packet->Append(bytes, chunk);
        ErrInfo e = send(std::move(packet));
        if (!e.IsOk())
            return e;
        bytes += chunk;
        len -= chunk;
    }
    return TcpSockMakeErr("Send");
}

ErrInfo TcpSock::SendBytesPlain(const void* data, size_t len)
{
    // The chunks go onto the queue in groups, each under one lock and with one word to the reactor, which
    // starts writing the first group while the rest are still being cut.
    std::vector<std::shared_ptr<Packet>> chunks;
    // Room for the chunks of one group: 2500 bytes at 1000 give 2 + 1 = 3. An exact multiple
    // reserves one slot too many, which does no harm.
    chunks.reserve(std::min(kMaxSendBatch, len / std::max<size_t>(1, _info.sendChunkSize) + 1));
    ErrInfo err = SendInChunks(data, len, [this, &chunks](std::shared_ptr<Packet> p) {
        chunks.push_back(std::move(p));
        if (chunks.size() < kMaxSendBatch)
            return TcpSockMakeErr("Send");
        ErrInfo queued = QueuePlain(chunks.data(), chunks.size());
        chunks.clear();
        return queued;
    });
    // Queues the last group, which is smaller than kMaxSendBatch. After a failure nothing more is
    // queued and that error is returned.
    return err.IsOk() && !chunks.empty() ? QueuePlain(chunks.data(), chunks.size()) : err;
}

ErrInfo TcpSock::Send(const void* data, size_t len)
{
    // Queued in several operations: the lock keeps other senders' packets from landing between them.
    std::lock_guard group(_sendGroupMutex);
    return SendBytesPlain(data, len);
}

// Plain TCP has nothing to prepare; a derived class overrides this to turn its own pending data
// into packets on the send queue.
ErrInfo TcpSock::PreprocessOutboundData()
{
    return TcpSockMakeErr("PreprocessOutboundData");
}

bool TcpSock::OnAcceptEvent()
{
    return true;
}

// Empties the send queue into the kernel, gathering up to kMaxSendBatch packets per call, until
// the queue runs out or the kernel refuses more. Packets leave the queue before they are written,
// so whatever was not written must go back to its head, or the byte stream would lose data or
// change order.
bool TcpSock::OnWriteEvent()
{
    if (!_writeReady)
        return false;
    bool sent = false;
    INetManagerImpl& reactor = GetNetManagerImpl();
    auto& batch = _sendBatch;
    // Puts back what was not written, in queue order, ahead of packets queued meanwhile.
    auto putBack = [&](size_t from) {
        for (size_t i = batch.size(); i > from; --i)
            _sendQueue.PushFront(std::move(batch[i - 1]));
        batch.clear();
    };
    for (;;) {
        // Several packets per system call: one send() per small packet costs more than the copy.
        batch.clear();
        bool endOfPass = false;
        iovec iov[kMaxSendBatch];
        while (batch.size() < kMaxSendBatch) {
            std::shared_ptr<Packet> packet;
            if (!_sendQueue.TryPopFront(packet) || !packet) {
                endOfPass = true;  // an empty entry is consumed and ends the pass
                break;
            }
            // The head packet may have been written in part before.
            const size_t skip = batch.empty() ? std::min(_headOffset, packet->GetDataSize()) : 0;
            iov[batch.size()] = {packet->GetDataPtr() + skip, packet->GetDataSize() - skip};
            batch.push_back(std::move(packet));
        }
        if (batch.empty())
            return sent;
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = batch.size();
        const uint64_t t0 = hrt::GetClock();
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::sendmsg(GetSystemHandle(), &message, MSG_NOSIGNAL);
        reactor.NotifyStatistics(INetManagerImpl::TcpSend, t0, hrt::GetClock());
        if (n < 0) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                // _headOffset is left alone: the same packet returns to the head with the same
                // part already written.
                putBack(0);
                reactor.NotifySendBlock(*this);
                _writeReady = false;
                return true;
            }
            batch.clear();
            ErrInfo failed = TcpSockMakeErr("OnWriteEvent");
            failed.ApiError(static_cast<uint32_t>(code), L"Can't send TCP data");
            // The batch can be thrown away, since Close clears the rest of the queue too; the
            // owner must hear of the error before that.
            OnError(failed);
            Close();
            return false;
        }
        size_t left = static_cast<size_t>(n);
        size_t done = 0;
        // Counts the packets written in full. The comparison includes equality, so empty packets
        // are passed over and don't stay at the head forever.
        while (done < batch.size() && left >= iov[done].iov_len)
            left -= iov[done++].iov_len;
        if (done < batch.size()) {
            // The kernel took part of this packet: it goes back to the head of the queue with the count of
            // its bytes already written. It is not trimmed: other sockets may be sending the same packet.
            _headOffset = (done == 0 ? _headOffset : 0) + left;
            putBack(done);
            // The queue is not empty any more, so the loop tries again; usually the next call gets
            // EAGAIN, which clears _writeReady and ends the pass.
            endOfPass = false;
        } else {
            _headOffset = 0;
        }
        batch.clear();
        reactor.NotifyStatCounter(INetManagerImpl::TcpSendBytes, static_cast<unsigned long>(n));
        SockLog(4, L"%ls: TCP socket %d (%08X): send %d bytes", static_cast<int>(n));
        sent = true;
        if (endOfPass)
            return sent;
    }
}

// Reports the peer's close and then closes. The order matters, as Close forgets the owner.
bool TcpSock::OnCloseEvent()
{
    ErrInfo closed = TcpSockMakeErr("OnCloseEvent");
    closed.StrError(L"TCP socket disconnected").Silent();
    OnClose(closed);
    Close();
    return false;
}

// The TCP side of closing, kept apart from the virtual Close and given the caller's label for the
// lock. Packets not yet written are discarded, and the owner reference is dropped, so this socket
// makes no further callbacks until Open or SetSockManager provides an owner again.
void TcpSock::CloseTcpPart(const wchar_t* label)
{
    SockLock lock(GetSockMutex(), label, 5);
    _state = Disconnected;
    _sendQueue.Clear();
    _headOffset = 0;
    _info.sockManager.reset();
    doClose();
}

void TcpSock::Close()
{
    SockLog(2, L"%ls: TCP socket %d (%08X): Close() invoked; state = Disconnected");
    CloseTcpPart(L"CloseTCP");
}

}  // namespace Network
