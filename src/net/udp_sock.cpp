// src/net/udp_sock.cpp
#include "net/udp_sock.h"

#include "common/debug_log.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "common/time/clock.h"
#include "net/net_manager_interfaces.h"
#include "net/step_clock.h"
#include "net/udp_send_batch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>

namespace Network {

namespace {

const char* const kUdpSockSource = "subm_common/src/sockets/UdpSock";

// These codes mean that the kernel has no room right now, so the same datagram could still go out
// later. The synchronous, asynchronous and batched sends all use this test to tell a full buffer
// from a real failure.
bool IsTransientSendError(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS;
}

std::wstring AddrOrEmpty(const SockAddr& addr)
{
    return addr.IsSet() ? addr.ToString() : std::wstring(L"empty");
}

// The statistics calls take unsigned long; on 64-bit Linux that is 64 bits wide and nothing of the
// reading is lost.
unsigned long Ticks(uint64_t clock)
{
    return static_cast<unsigned long>(clock);
}

}  // namespace

std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& manager)
{
    return manager.CreateUdpSock();
}

UdpSock::UdpSock(INetManagerImpl& manager) : BaseSock(manager, L"UdpSock")
{
    // One cell is kept free to tell full from empty, so a queue of one cell holds nothing: from
    // write index 0 the next index is 0 again, which equals the read index. The length is never
    // zero either.
    _sendQueue.resize(1);
    if (_logOn) {
        _WriteLog(wstring_format(L"%ls: UDP socket created (%08X)", _name, GetIdentity()), 0);
    }
}

UdpSock::~UdpSock()
{
    Close();
    if (_logOn) {
        _WriteLog(wstring_format(L"%ls: UDP socket destroyed (%08X)", _name, GetIdentity()), 0);
    }
}

// The format has to begin with the name (%ls), the handle (%d) and the identity (%08X), which are
// put in here; args fill what follows. Arguments are evaluated even with logging off, so the
// receive paths test _logOn before they make address text.
template <typename... Args>
void UdpSock::_SockLog(int level, const wchar_t* format, const Args&... args) const
{
    if (_logOn) {
        _WriteLog(wstring_format(format, _name, GetSystemHandle(), GetIdentity(), args...), level);
    }
}

UdpSockInfo UdpSock::GetUdpSockInfo() const
{
    std::lock_guard lock(_infoMutex);
    return _info;
}

// The strong pointer keeps the receiver alive through a callback, and the callback runs after
// _infoMutex is released. Null means that the receiver is gone or that Close has dropped it.
std::shared_ptr<IUdpReceiver> UdpSock::_LockReceiver() const
{
    std::lock_guard lock(_infoMutex);
    return _info.Receiver.lock();
}

// A datagram's own address wins over the socket's. SendAsync does not take the socket lock, so the
// shared address is read under the info lock here.
SockAddr UdpSock::_Destination(const SockAddr& to) const
{
    if (to.IsSet()) {
        return to;
    }
    std::lock_guard lock(_infoMutex);
    return _info.SendAddr;
}

// Synchronous sends run on the caller's thread and wait for room themselves, so such a socket asks
// the reactor for read events alone.
unsigned UdpSock::GetHandlerEventMask() const
{
    return _syncSend.load() ? unsigned{FD_READ} : unsigned{FD_READ | FD_WRITE};
}

// An unsent datagram is either in a queue cell or already moved to _sendSlot. OnWriteEvent marks
// the slot busy before it advances the read index, so a datagram on its way between the two is not
// missed here.
bool UdpSock::IsReadyToSend() const
{
    if (_syncSend.load()) {
        return false;
    }
    return _queueRead.load() != _queueWrite.load() || _slotBusy.load();
}

// Settings and queue state are put in place first, then the socket is created, given its options,
// bound, joined to its group and registered with the manager. A failure from the creation on goes
// through Close, so the caller gets either a working socket or a closed one.
ErrInfo UdpSock::Open(const UdpSockInfo& info)
{
    // The lock is still held when a failure calls Close, which takes it again: the socket mutex
    // has to be recursive.
    SockLock lock(_sockMutex, L"Open", 5, "Open", __FILE__, __LINE__);
    ErrInfo err("Open", kUdpSockSource, __LINE__);
    // The reactor dropped a closed socket from its table: it could not serve a new handle.
    if (IsHandleValid()) {
        return err.StrError(L"UDP socket: already opened");
    }
    if (_opened.load()) {
        return err.StrError(L"UDP socket: a closed socket is not opened again");
    }
    {
        std::lock_guard infoLock(_infoMutex);
        _info = info;
    }
    _loadFactor.store(info.LoadFactor);
    _syncSend.store(info.SyncSend);
    _sendSlot = SendPacketData();
    _slotBusy.store(false);
    _sendQueue.clear();
    // The extra cell is the one that stays free. With SendQueueSize 4 there are 5 cells: with read
    // index 0 and write index 4 the next index wraps to 0 and the queue counts as full, with 4
    // datagrams in it. A synchronous socket does not use the queue.
    _sendQueue.resize(info.SyncSend ? 1 : size_t{info.SendQueueSize} + 1);
    _queueWrite.store(0);
    _queueRead.store(0);
    // A new socket has room, so the first queued datagrams can go out without a write event coming
    // first.
    _writable = true;
    // Set before the first system call: an Open that fails after this point uses the object up as
    // well, and a retry needs a new one.
    _opened.store(true);

    const int handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == -1) {
        err.ApiLastError(L"UDP socket: create failed");
        Close();
        return err;
    }
    // Stored before any option is set, so that Close finds the handle when a later step fails.
    _SetSystemHandle(handle);
    const int one = 1;
    auto fail = [&](const std::wstring& text, int code) -> ErrInfo {
        err.ApiError(static_cast<uint32_t>(code), text);
        Close();
        return err;
    };
    if (info.Broadcast && setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
        return fail(L"UDP socket: setsockopt SO_BROADCAST failed", errno);
    }
    // This must come before bind: it lets several sockets of the host bind the same multicast
    // port.
    if (info.Multicast && setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        return fail(L"UDP socket: setsockopt SO_MULTICAST failed", errno);
    }
    in_addr iface{};
    // Without an interface address multicast stays on loopback, for the join of a bound socket and
    // for the sends of an unbound one.
    iface.s_addr = info.MulticastIface.IsSet() ? info.MulticastIface.GetIPasBin() : htonl(INADDR_LOOPBACK);
    if (info.RecvAddr.IsSet()) {
        // With port 0 the bind fixes just the source address; the kernel chooses a port later,
        // when the socket first sends. The option has to be set before the bind to have this
        // effect.
        if (info.RecvAddr.GetPort() == 0 &&
            setsockopt(handle, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
            // Saved first: building the message makes calls that may change errno.
            const int code = errno;
            return fail(
                wstring_format(L"%ls: UDP socket %d (%08X) setsockopt(IP_BIND_ADDRESS_NO_PORT) has failed "
                               L"(addr=\"%ls\"); Error: %ls",
                               _name, handle, GetIdentity(), info.RecvAddr.ToString(),
                               os::SystemErrCodeTextW(code)),
                code);
        }
        SockAddr bindAddr = info.RecvAddr;
        // For multicast the receive address names the group. The bind takes just its port, and the
        // group address goes into the join below.
        if (info.Multicast) {
            static_cast<sockaddr_in*>(bindAddr)->sin_addr.s_addr = htonl(INADDR_ANY);
        }
        if (bind(handle, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(bindAddr)),
                 sizeof(sockaddr_in)) != 0) {
            const int code = errno;
            return fail(wstring_format(L"%ls: UDP socket %d (%08X) bind() has failed to \"%ls\"; Error: %ls",
                                       _name, handle, GetIdentity(), info.RecvAddr.ToString(),
                                       os::SystemErrCodeTextW(code)),
                        code);
        }
        if (info.Multicast) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = info.RecvAddr.GetIPasBin();
            request.imr_interface = iface;
            if (setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
                return fail(L"UDP socket: setsockopt SO_MULTICAST failed", errno);
            }
        }
        _SockLog(0, L"%ls: UDP socket %d (%08X) has been opened and bound to \"%ls\"",
                 info.RecvAddr.ToString());
    } else {
        // A multicast socket without a receive address joins nothing; it only chooses the
        // interface its datagrams leave by.
        if (info.Multicast && setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0) {
            return fail(L"UDP socket: setsockopt SO_MULTICAST failed", errno);
        }
        _SockLog(0, L"%ls: UDP socket %d (%08X) has been opened (unbound)");
    }
    // Registration comes last because the reactor may deliver events from then on, and these need
    // the handle, the binding and the queue in place.
    if (!_manager.NotifySocketOpened(*this)) {
        return fail(L"UDP socket: post-open in netmanager failed", errno);
    }
    return err;
}

// The destructor calls this even after an explicit Close, so each step has to bear being repeated.
void UdpSock::Close()
{
    _SockLog(0, L"%ls: close UDP socket %d (%08X)");
    // A batch submitting this socket's sends holds it only for one system call.
    _batchClosing.store(true);
    while (_batchHolds.load() > 0) {
        std::this_thread::yield();
    }
    // The reactor's ring lets go of the socket first; that may wait for the reactor thread, which may need
    // this socket's lock meanwhile.
    _manager.ReleaseRingReceive(*this);
    SockLock lock(_sockMutex, L"CloseUDP", 5, "Close", __FILE__, __LINE__);
    {
        // From here on _LockReceiver returns null: receive loops stop delivering, and a
        // CallbackJob still waiting finds no receiver and drops its datagram.
        std::lock_guard infoLock(_infoMutex);
        _info.Receiver.reset();
    }
    doClose();
}

// The ring serves sockets with a full receive address whose largest datagram fits one provided
// buffer. The 2048 bytes lose 16 to the receive header and 16 to the sender's address, so a limit
// of 2016 qualifies and 2017 leaves the socket to OnReadEvent.
bool UdpSock::_RingEligible() const
{
    std::lock_guard lock(_infoMutex);
    return _info.RecvAddr.IsAddressAndPortSet() && _info.MaxDatagramSize <= UdpRecvRing::kPayloadRoom;
}

// Delivers datagrams that the ring has already received, by the same rules as OnReadEvent. The
// payloads lie in buffers lent by the ring, so each one is copied to a packet of its own before
// the receiver gets it.
void UdpSock::_OnRingDatagrams(const UdpRecvRing::Completion* items, size_t count)
{
    // The lock is taken plainly: the readings the datagrams' steps take anyway serve its slow-lock report.
    const uint64_t start = StepClock::LastOrRead();
    std::lock_guard lock(_sockMutex);
    uint32_t capacity;
    {
        std::lock_guard infoLock(_infoMutex);
        capacity = _info.MaxDatagramSize;
    }
    uint64_t clock = start;
    // This socket made no receive call of its own, so the statistic gets one step of zero length
    // for the whole group of datagrams.
    _manager.NotifyStatistics(INetManagerImpl::UdpRecv, Ticks(clock), Ticks(clock));
    // Tested again before each datagram, since a callback may close the socket or end its ring
    // receive. The items left over are then not delivered.
    for (size_t i = 0; i < count && IsHandleValid() && _ringState.load() == kRingArmed; ++i) {
        const UdpRecvRing::Completion& item = items[i];
        // The ring's buffer can be larger than the socket's limit. With a limit of 1500 a datagram
        // of 1600 bytes arrives whole, yet it is dropped, just as recvmmsg would have cut it in a
        // 1500-byte buffer.
        if (item.truncated || item.size > capacity) {
            // A cut datagram is a corrupted one: drop it.
            _manager.NotifyStatCounter(INetManagerImpl::UdpRecvDrops, 1);
            continue;
        }
        SockAddr from;
        if (item.from) {
            *static_cast<sockaddr_in*>(from) = *item.from;
        }
        _manager.NotifyStatCounter(INetManagerImpl::UdpRecvBytes, static_cast<unsigned long>(item.size));
        if (_logOn) {
            _SockLog(5, L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls",
                     static_cast<int>(item.size), from.ToString());
        }
        // An empty datagram is counted and logged but not handed to the receiver.
        if (item.size == 0) {
            continue;
        }
        // Read each time: the owner may close the socket from its callback.
        const auto receiver = _LockReceiver();
        if (!receiver) {
            continue;
        }
        auto packet = AllocateUdpPacket(capacity);
        std::memcpy(packet->GetDataPtr(), item.data, item.size);
        packet->SetWrittenSize(item.size);
        StepClock::BeginCallback(clock);
        receiver->OnDatagramReceived(this, std::move(packet), from);
        // This one reading ends the callback and, through clock, begins the next datagram's step.
        const uint64_t done = StepClock::EndCallback();
        _manager.NotifyStatistics(INetManagerImpl::UdpRecvCallback, Ticks(clock), Ticks(done));
        clock = done;
    }
    // The span includes any wait for the lock, since start was read before the lock was taken.
    if (clock - start >= hrt::GetClockTicksByMillisecs(kSlowLockMs) && DbgLockGuardImpl::IsLoggingOn()) {
        DbgLockGuardImpl::Report(_sockMutex.Name(), L"UDP socket: ring datagrams", start, start, clock, clock,
                                 "_OnRingDatagrams", __FILE__, __LINE__);
    }
}

// The address changes under both locks, so holding either one is enough to read it: SendSync and
// _QueueInBatch read it under the socket lock, _Destination under the info lock. The socket lock
// is taken first, as elsewhere when both are needed.
ErrInfo UdpSock::SetSendAddr(const SockAddr& addr)
{
    SockLock lock(_sockMutex, L"UDP socket: SetSendAddr", 5, "SetSendAddr", __FILE__, __LINE__);
    ErrInfo err("SetSendAddr", kUdpSockSource, __LINE__);
    if (!IsHandleValid()) {
        return err.StrError(L"UDP socket: Invalid socket");
    }
    std::lock_guard infoLock(_infoMutex);
    _info.SendAddr = addr;
    return err;
}

// Successes pass through here too, so that they can end a series of errors. The address text is
// added after SetState has seen the error, and just when it is still set and not silent. The
// reference returned is the argument itself.
ErrInfo& UdpSock::SetSendErrState(ErrInfo& error, const SockAddr& dest)
{
    _sendErrState.SetState(error);
    if (!error.IsOk() && !error.IsSilent()) {
        SockAddr self;
        {
            std::lock_guard lock(_infoMutex);
            self = _info.RecvAddr;
        }
        error.AddError(wstring_format(L"%ls: UDP socket %d (%08X); self = '%ls', dest = '%ls'", _name,
                                      GetSystemHandle(), GetIdentity(), AddrOrEmpty(self),
                                      AddrOrEmpty(dest)));
    }
    return error;
}

// Keeps the descriptor open while a batch submits entries that name it by number. A true result
// must be paired with _ReleaseBatchHold; on false nothing is held and the batch gives the datagram
// up.
bool UdpSock::_HoldForBatch(int fd)
{
    // The count is raised before the flag is tested, while Close sets the flag before it reads the
    // count. Whichever way the two threads interleave, at least one sees the other: the hold is
    // refused or Close waits for it. With either pair swapped, a descriptor could be closed in the
    // middle of a submission.
    _batchHolds.fetch_add(1);
    if (_batchClosing.load() || GetSystemHandle() != fd) {
        _batchHolds.fetch_sub(1);
        return false;
    }
    return true;
}

// Takes the outcome of a send that the batch accepted earlier: the kernel's result, or a negative
// error number from the batch itself. The Send call has long returned success by then, so a
// failure shows just in the counters and in _sendErrState.
void UdpSock::_OnBatchedSend(int result, size_t bytes, const sockaddr_in& dest)
{
    if (result >= 0) {
        _manager.NotifyStatCounter(INetManagerImpl::UdpSentSyncBytes, static_cast<unsigned long>(bytes));
        if (!_sendErrState.IsOk()) {
            ErrInfo ok("SendSync", kUdpSockSource, __LINE__);
            _sendErrState.SetState(ok);
        }
        return;
    }
    // Counted before the test for a closed socket, so a datagram lost to a close still appears
    // among the drops, though it raises no error.
    _manager.NotifyStatCounter(INetManagerImpl::UdpSendSyncDrops, 1);
    if (result == -EBADF) {
        return;  // closed meanwhile
    }
    ErrInfo err("SendSync", kUdpSockSource, __LINE__);
    // Results are negated error numbers, so the sign is turned back first: -EAGAIN, which is -11
    // on Linux, is tested as 11.
    if (IsTransientSendError(-result)) {
        err.StrError(L"UDP socket: send buffer full, datagram dropped");
    } else {
        err.ApiError(static_cast<uint32_t>(-result), L"UDP socket: sendto() failed");
    }
    SockAddr to;
    *static_cast<sockaddr_in*>(to) = dest;
    SetSendErrState(err, to);
}

// True means that the batch has taken the packet and err is a fresh success. On false the packet
// is untouched and the caller must send it directly.
template <class P> bool UdpSock::_QueueInBatch(P& packet, const SockAddr& to, ErrInfo& err)
{
    UdpSendBatch* batch = UdpSendBatch::Current();
    if (!batch) {
        return false;
    }
    SockAddr dest = to;
    int handle = -1;
    bool waitIfBlocked = true;
    {
        // Destination, handle and blocking mode are read together under the lock so that they
        // belong to one moment. The socket may still close before the flush, which is why the
        // batch checks the handle again through _HoldForBatch.
        std::lock_guard lock(_sockMutex);
        if (!to.IsSet()) {
            dest = _info.SendAddr;
        }
        handle = GetSystemHandle();
        waitIfBlocked = _info.WaitIfBlocked;
    }
    // Refusals are the direct send's own.
    if (handle == -1 || !dest.IsSet()) {
        return false;
    }
    // The batch gets a shared pointer to this socket, which keeps the object alive until the
    // send's result has been reported to it.
    if (!batch->Queue(shared_from_this(), handle, packet, dest, waitIfBlocked)) {
        return false;
    }
    err = ErrInfo("SendSync", kUdpSockSource, __LINE__);
    return true;
}

bool UdpSock::_QueueCopyInBatch(const char* data, size_t len, const SockAddr& to, ErrInfo& err)
{
    // The caller's bytes are good just for this call, so the batch needs a copy. The batch is
    // looked for first to avoid a needless allocation, and data above the pooled size goes to the
    // direct send, which passes the caller's pointer to sendto without a packet.
    if (!UdpSendBatch::Current() || len > kPooledPacketMaxBytes) {
        return false;
    }
    auto packet = AllocateUdpPacket(len);
    packet->Append(data, len);
    return _QueueInBatch(packet, to, err);
}

ErrInfo UdpSock::Send(const char* data, size_t len, const SockAddr& to)
{
    if (_syncSend.load()) {
        if (ErrInfo err; _QueueCopyInBatch(data, len, to, err)) {
            return err;
        }
        uint64_t clock = hrt::GetClock();
        return SendSync(data, len, to, clock);
    }
    // The reactor sends this later, when the caller's buffer may be gone, so the bytes are copied
    // into a packet.
    SendPacketData datagram;
    datagram.PacketOwned = AllocateUdpPacket(len);
    datagram.PacketOwned->Append(data, len);
    datagram.Dest = to;
    return SendAsync(std::move(datagram));
}

// On entry clock is the caller's latest reading and serves as the start of the send. A finished
// direct send replaces it with its end reading, a batched send leaves it alone, and an
// asynchronous one sets a fresh reading.
ErrInfo UdpSock::SendAt(const char* data, size_t len, const SockAddr& to, uint64_t& clock)
{
    if (_syncSend.load()) {
        // Queued in the cycle's batch, the send ends where it began: no system call, no reading.
        if (ErrInfo err; _QueueCopyInBatch(data, len, to, err)) {
            return err;
        }
        return SendSync(data, len, to, clock);
    }
    ErrInfo err = Send(data, len, to);
    clock = hrt::GetClock();
    return err;
}

// Serves the four packet overloads of Send and SendAt; clock is null for Send, which wants no
// reading back. A packet that the batch refuses is still held here and goes on to SendSync.
template <class P> ErrInfo UdpSock::_SendPacket(P packet, const SockAddr& to, uint64_t* clock)
{
    if (_syncSend.load()) {
        if (ErrInfo err; packet && _QueueInBatch(packet, to, err)) {
            // Queued in the cycle's batch, the send ends where it began: no system call, no reading.
            return err;
        }
        uint64_t mark = clock ? *clock : hrt::GetClock();
        // A null packet skips the batch and goes to sendto with length 0, which sends an empty
        // datagram. On the asynchronous path OnWriteEvent discards null and empty packets instead.
        ErrInfo err = packet ? SendSync(packet->GetDataPtr(), packet->GetDataSize(), to, mark)
                             : SendSync(nullptr, 0, to, mark);
        if (clock) {
            *clock = mark;
        }
        return err;
    }
    SendPacketData datagram;
    if constexpr (std::is_same_v<P, std::shared_ptr<Packet>>) {
        datagram.PacketShared = std::move(packet);
    } else {
        datagram.PacketOwned = std::move(packet);
    }
    datagram.Dest = to;
    ErrInfo err = SendAsync(std::move(datagram));
    if (clock) {
        *clock = hrt::GetClock();
    }
    return err;
}

ErrInfo UdpSock::Send(std::shared_ptr<Packet> packet, const SockAddr& to)
{
    return _SendPacket(std::move(packet), to, nullptr);
}

ErrInfo UdpSock::Send(std::unique_ptr<Packet> packet, const SockAddr& to)
{
    return _SendPacket(std::move(packet), to, nullptr);
}

ErrInfo UdpSock::SendAt(std::shared_ptr<Packet> packet, const SockAddr& to, uint64_t& clock)
{
    return _SendPacket(std::move(packet), to, &clock);
}

ErrInfo UdpSock::SendAt(std::unique_ptr<Packet> packet, const SockAddr& to, uint64_t& clock)
{
    return _SendPacket(std::move(packet), to, &clock);
}

// Tries sendto under the socket lock, and between attempts waits for room in poll without it, up
// to one deadline for the whole call. The lock is free during the wait, so handle and destination
// are read anew for each attempt: the socket may have closed or changed its address.
ErrInfo UdpSock::SendSync(const char* data, size_t len, const SockAddr& to, uint64_t& clock)
{
    ErrInfo err("SendSync", kUdpSockSource, __LINE__);
    // Without a destination of its own the datagram goes to the socket's, which changes only under the
    // socket lock: it is read there, without the info lock.
    SockAddr dest = to;
    // The caller's reading and one after the send serve the send statistic, the wait deadline and the
    // slow-lock report alike: the socket lock is taken plainly here rather than through a guard that reads
    // the clock again.
    const uint64_t start = clock;
    // The limit runs from the caller's reading, not from each attempt, so repeated blocking cannot
    // stretch the call by a full wait each time.
    const uint64_t deadline = start + hrt::GetClockTicksByMillisecs(kSendWaitMs);
    uint64_t attemptStart = start;
    uint64_t now = start;
    for (;;) {
        int handle = -1;
        int code = 0;
        ssize_t n = -1;
        {
            std::lock_guard lock(_sockMutex);
            if (!to.IsSet()) {
                dest = _info.SendAddr;
            }
            handle = GetSystemHandle();
            // A refusal returns from here without the send statistic and leaves clock as the
            // caller gave it.
            if (handle == -1) {
                err.StrError(L"Invalid socket");
                return SetSendErrState(err, dest);
            }
            if (!dest.IsSet()) {
                err.StrError(L"UDP socket: send address undefined");
                return SetSendErrState(err, dest);
            }
            // UDP takes a datagram whole or not at all, so any result from 0 up is a complete send
            // and needs no comparison with len.
            n = sendto(handle, data, len, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(dest)),
                       sizeof(sockaddr_in));
            code = n < 0 ? errno : 0;
        }
        now = hrt::GetClock();
        // Measured from this attempt's start, so that time spent in poll, without the lock, is not
        // reported as a slow lock.
        if (now - attemptStart >= hrt::GetClockTicksByMillisecs(kSlowLockMs) &&
            DbgLockGuardImpl::IsLoggingOn()) {
            DbgLockGuardImpl::Report(_sockMutex.Name(), L"UDP socket: SendDirect", attemptStart, attemptStart,
                                     now, now, "SendSync", __FILE__, __LINE__);
        }
        if (n >= 0) {
            _manager.NotifyStatCounter(INetManagerImpl::UdpSentSyncBytes, static_cast<unsigned long>(len));
            // A success changes the state only when it ends a series of errors.
            if (!_sendErrState.IsOk()) {
                SetSendErrState(err, dest);
            }
            break;
        }
        // A signal interrupted the call before anything was sent: it is tried again at once, and
        // counts neither as a block nor as a drop.
        if (code == EINTR) {
            attemptStart = now;
            continue;
        }
        if (!IsTransientSendError(code)) {
            err.ApiError(static_cast<uint32_t>(code), L"UDP socket: sendto() failed");
            _manager.NotifyStatCounter(INetManagerImpl::UdpSendSyncDrops, 1);
            SetSendErrState(err, dest);
            break;
        }
        _manager.NotifyStatCounter(INetManagerImpl::UdpSendSyncBlocks, 1);
        // Without WaitIfBlocked a full buffer drops the datagram at once and err stays a success,
        // so the loss shows just in the counters. With it, the error is set once the deadline has
        // passed.
        if (!_info.WaitIfBlocked || now >= deadline) {
            _manager.NotifyStatCounter(INetManagerImpl::UdpSendSyncDrops, 1);
            if (_info.WaitIfBlocked) {
                err.StrError(L"UDP socket: send buffer full, datagram dropped");
                SetSendErrState(err, dest);
            }
            break;
        }
        // Wait for room without holding the socket lock, so the reactor keeps reading this socket.
        const int waitMs =
            static_cast<int>(hrt::GetMillisecsByClockTicks(deadline > now ? deadline - now : 0) + 1);
        // The added millisecond keeps the timeout above zero: a remainder that converts to 0 ms
        // becomes a wait of 1 ms, where poll would otherwise return at once and the loop would
        // spin. The result of poll is not needed, since the next sendto shows whether there is
        // room.
        pollfd pfd{handle, POLLOUT, 0};
        poll(&pfd, 1, waitMs);
        attemptStart = hrt::GetClock();
        _manager.NotifyStatistics(INetManagerImpl::UdpSendSleep, Ticks(now), Ticks(attemptStart));
    }
    // The span runs from the caller's reading to the last attempt's end, waits for room included.
    _manager.NotifyStatistics(INetManagerImpl::UdpSendSync, Ticks(start), Ticks(now));
    clock = now;
    return err;
}

// The producer's side of the send queue, which OnWriteEvent empties on the reactor's side. It
// works through the two atomic indices without the socket lock, so one thread at a time may call
// it for a socket.
ErrInfo UdpSock::SendAsync(SendPacketData&& datagram)
{
    ErrInfo err("SendAsync", kUdpSockSource, __LINE__);
    datagram.Dest = _Destination(datagram.Dest);
    if (!IsHandleValid()) {
        err.StrError(L"Invalid socket");
        return SetSendErrState(err, datagram.Dest);
    }
    if (!datagram.Dest.IsSet()) {
        err.StrError(L"UDP socket: send address undefined");
        return SetSendErrState(err, datagram.Dest);
    }
    const size_t length = _sendQueue.size();
    const size_t write = _queueWrite.load();
    const size_t next = write + 1 == length ? 0 : write + 1;
    // With 3 cells, read index 0 and write index 2, the next index wraps to 0 and meets the read
    // index: two datagrams wait and the third is refused. Queued datagrams are not displaced by a
    // new one.
    if (next == _queueRead.load()) {
        _manager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncDrops, 1);
        err.StrError(L"UDP socket: Send buffer overflow");
        return SetSendErrState(err, datagram.Dest);
    }
    // Copied because the datagram is moved away next, and the address is still needed for the
    // error state.
    const SockAddr dest = datagram.Dest;
    _sendQueue[write] = std::move(datagram);
    // The new index is stored after the cell is filled, since it is what lets the consumer read
    // the cell. The manager is told after that, so that the reactor finds the datagram when it
    // looks.
    _queueWrite.store(next);
    _manager.NotifyPacketsReadyToSend(*this);
    return SetSendErrState(err, dest);
}

// The consumer's side of the queue; the caller holds the socket lock. It sends until the queue is
// empty or the kernel has no room. True means that a datagram is kept in _sendSlot until there is
// room; false means that there is nothing left to wait for.
bool UdpSock::OnWriteEvent()
{
    const size_t length = _sendQueue.size();
    while (_writable) {
        if (!_slotBusy.load()) {
            const size_t read = _queueRead.load();
            if (read == _queueWrite.load()) {
                return false;
            }
            _sendSlot = std::move(_sendQueue[read]);
            // The order matters: the datagram leaves its cell first, as advancing the read index
            // lets SendAsync fill that cell again, and the slot is marked busy before the index
            // moves so that IsReadyToSend does not see an idle socket in between.
            _slotBusy.store(true);
            _queueRead.store(read + 1 == length ? 0 : read + 1);
        }
        const Packet* packet =
            _sendSlot.PacketOwned ? _sendSlot.PacketOwned.get() : _sendSlot.PacketShared.get();
        // Nothing can be sent from such an entry, so the slot is emptied for the next one; no drop
        // is counted.
        if (!packet || packet->GetDataSize() == 0 || !_sendSlot.Dest.IsSet()) {
            _sendSlot = SendPacketData();
            _slotBusy.store(false);
            continue;
        }
        const size_t size = packet->GetDataSize();
        const uint64_t t0 = hrt::GetClock();
        const ssize_t n =
            sendto(GetSystemHandle(), packet->GetDataPtr(), size, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_sendSlot.Dest)),
                   sizeof(sockaddr_in));
        const int code = n < 0 ? errno : 0;
        _manager.NotifyStatistics(INetManagerImpl::UdpSendAsync, Ticks(t0), Ticks(hrt::GetClock()));
        if (n >= 0) {
            _sendSlot = SendPacketData();
            _slotBusy.store(false);
            _manager.NotifyStatCounter(INetManagerImpl::UdpSentAsyncBytes, static_cast<unsigned long>(size));
            _SockLog(4, L"%ls: UDP socket %d (%08X): send %d bytes", static_cast<int>(size));
            continue;
        }
        // The slot stays busy, so the next turn sends the same datagram again.
        if (code == EINTR) {
            continue;
        }
        if (IsTransientSendError(code)) {
            // The kept datagram is the first to go when HandleSocketEvents sets _writable again on
            // a write event, so the order of the queue holds.
            if (_info.WaitIfBlocked) {
                // Keep the datagram and have the reactor watch for room.
                _writable = false;
                _manager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncBlocks, 1);
                _manager.NotifySendBlock(*this);
                return true;
            }
            // A full buffer only costs this datagram; the socket stays open.
            _sendSlot = SendPacketData();
            _slotBusy.store(false);
            _manager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncDrops, 1);
            continue;
        }
        _sendSlot = SendPacketData();
        _slotBusy.store(false);
        ErrInfo err("OnWriteEvent", kUdpSockSource, __LINE__);
        err.ApiError(static_cast<uint32_t>(code), L"Can't send UDP data");
        // The error is raised before Close because Close drops the receiver that implOnError
        // reports to.
        OnError(err);
        Close();
        return false;
    }
    return false;
}

void UdpSock::DrainUnbound()
{
    // Traffic at the port of a send-only socket: read and drop it, or the level-triggered readiness
    // would keep the reactor spinning.
    char scrap[1];
    // The bound keeps steady traffic from holding the reactor here. One byte of room is enough,
    // because recv takes a whole datagram off the socket and discards what does not fit.
    for (int i = 0; i < kMaxReadsPerEvent; ++i) {
        if (recv(GetSystemHandle(), scrap, sizeof(scrap), MSG_TRUNC) < 0) {
            break;
        }
        _manager.NotifyStatCounter(INetManagerImpl::UdpRecvDrops, 1);
    }
}

// Reads a burst with recvmmsg into spare packets, then hands each filled packet to the receiver,
// directly or through a CallbackJob. It returns whether any datagram arrived that was not cut. The
// socket lock is held throughout, callbacks included.
bool UdpSock::OnReadEvent()
{
    SockLock lock(_sockMutex, L"UDP socket: HandleSocketEvents(read)", 5, "HandleSocketEvents", __FILE__,
                  __LINE__);
    if (!IsHandleValid()) {
        return false;
    }
    uint32_t capacity;
    bool receiving;
    {
        std::lock_guard infoLock(_infoMutex);
        capacity = _info.MaxDatagramSize;
        receiving = _info.RecvAddr.IsAddressAndPortSet();
    }
    if (!receiving) {
        DrainUnbound();
        return false;
    }
    const bool async = _manager.IsAsyncPostProcessing();
    // The spares share one size, so the first one speaks for all. They must match capacity, since
    // that is the length given to the kernel for each buffer.
    if (!_spareDatagrams.empty() && _spareDatagrams.front()->GetBufSize() != capacity) {
        _spareDatagrams.clear();
    }
    int count = 0;
    int code = EAGAIN;
    // As many datagrams per call as the last readiness brought, and one more: a call that returns fewer
    // than it asked for has emptied the socket, so a burst like the last one takes one call. While every
    // buffer given is filled, more per call.
    int batch = std::clamp(_lastReadCount + 1, 2, kMaxReadBatch);
    // One reading ends each step and begins the next: the receive call, then each datagram's callback.
    uint64_t clock = StepClock::LastOrRead();
    // If the last pass brought nothing, the first call asks for 2. Should both arrive, the next
    // asks for 4, limits allowing, and if 3 come the socket is empty and the loop ends. The total
    // per pass is bounded so that one busy socket does not starve the others.
    for (int read = 0; read < kMaxReadsPerEvent && IsHandleValid();) {
        batch = std::min(batch, kMaxReadsPerEvent - read);
        while (_spareDatagrams.size() < static_cast<size_t>(batch)) {
            _spareDatagrams.push_back(AllocateUdpPacket(capacity));
        }
        // Built anew for each call, because recvmmsg writes lengths and flags back into the
        // headers.
        mmsghdr messages[kMaxReadBatch] = {};
        iovec iov[kMaxReadBatch];
        SockAddr from[kMaxReadBatch];
        for (int i = 0; i < batch; ++i) {
            iov[i] = {_spareDatagrams[static_cast<size_t>(i)]->GetDataPtr(), capacity};
            msghdr& header = messages[i].msg_hdr;
            header.msg_name = static_cast<sockaddr_in*>(from[i]);
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &iov[i];
            header.msg_iovlen = 1;
        }
        const int got = recvmmsg(GetSystemHandle(), messages, static_cast<unsigned>(batch), 0, nullptr);
        code = got < 0 ? errno : 0;
        const uint64_t received = StepClock::Read();
        _manager.NotifyStatistics(INetManagerImpl::UdpRecv, Ticks(clock), Ticks(received));
        clock = received;
        if (got <= 0) {
            // An interrupted call is repeated without counting toward the limit of the pass.
            if (got < 0 && code == EINTR) {
                continue;
            }
            break;
        }
        read += got;
        std::unique_ptr<Packet> packets[kMaxReadBatch];
        // The kernel fills buffers from the front, so the first got packets are taken out and the
        // unused ones stay as spares for the next call. Packets that are not handed on are freed
        // with this array.
        std::move(_spareDatagrams.begin(), _spareDatagrams.begin() + got, packets);
        _spareDatagrams.erase(_spareDatagrams.begin(), _spareDatagrams.begin() + got);
        // A callback may close the socket, and the datagrams left from this call are then dropped.
        for (int i = 0; i < got && IsHandleValid(); ++i) {
            const size_t n = messages[i].msg_len;
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
                // A cut datagram is a corrupted one: drop it.
                _manager.NotifyStatCounter(INetManagerImpl::UdpRecvDrops, 1);
                continue;
            }
            _manager.NotifyStatCounter(INetManagerImpl::UdpRecvBytes, static_cast<unsigned long>(n));
            if (_logOn) {  // the address text is not made for nothing
                _SockLog(5, L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls",
                         static_cast<int>(n), from[i].ToString());
            }
            packets[i]->SetWrittenSize(n);
            // Empty datagrams count as well, since each took a buffer; cut ones do not. The count
            // sizes the first call of the next pass.
            ++count;
            if (n == 0) {
                continue;
            }
            // Read each time: the owner may close the socket from its callback.
            const auto receiver = _LockReceiver();
            if (!receiver) {
                continue;
            }
            if (async) {
                // The job holds weak references, so a datagram waiting in the manager keeps
                // neither the receiver nor the socket alive.
                _manager.NotifyPacketReceived(std::make_shared<CallbackJob>(receiver, weak_from_this(),
                                                                            std::move(packets[i]), from[i]));
            } else {
                // A receiver that reads the clock at its end keeps the reading: it ends the callback too.
                StepClock::BeginCallback(clock);
                receiver->OnDatagramReceived(this, std::move(packets[i]), from[i]);
                const uint64_t done = StepClock::EndCallback();
                _manager.NotifyStatistics(INetManagerImpl::UdpRecvCallback, Ticks(clock), Ticks(done));
                clock = done;
            }
        }
        if (got < batch) {
            // The call stopped at an empty socket: a further one would only say so again. Whatever arrives
            // meanwhile is reported at the next pass.
            break;
        }
        batch = std::min(batch * 2, kMaxReadBatch);
    }
    _lastReadCount = std::min(count, kMaxReadBatch);
    // A few buffers are kept for the next burst; a quiet socket should not hold a batch's worth.
    if (_spareDatagrams.size() > kKeptSpares) {
        _spareDatagrams.resize(kKeptSpares);
    }
    // An empty socket is the normal end of a pass and no error, and a socket closed by its own
    // callback has nothing to report. Other errors go to the receiver, but this path does not call
    // Close itself, unlike a failed asynchronous send.
    if (code != 0 && code != EAGAIN && code != EWOULDBLOCK && IsHandleValid()) {
        ErrInfo err("HandleSocketEvents", kUdpSockSource, __LINE__);
        err.ApiError(static_cast<uint32_t>(code), L"UDP socket: recv failed");
        OnError(err);
    }
    return count > 0;
}

// A close event ends the handling at once. Otherwise an asynchronous socket sends what it can and
// then reads, while a synchronous one just reads. The result is true when the socket closed,
// datagrams came in, or a send is waiting for room.
bool UdpSock::HandleSocketEvents(unsigned events)
{
    doLogSocketEvents(L"UDP", events);
    if (events == 0) {
        return false;
    }
    if (events & FD_CLOSE) {
        _SockLog(0, L"%ls: UDP socket %d (%08X): event = CLOSE");
        ErrInfo err("HandleSocketEvents", kUdpSockSource, __LINE__);
        err.StrError(L"UDP socket closed");
        err.Silent();
        // The receiver hears of the close before Close drops it.
        OnClose(err);
        Close();
        return true;
    }
    bool result = false;
    if (_syncSend.load()) {
        if (!(events & FD_READ)) {
            _SockLog(5, L"%ls: UDP socket %d (%08X): event = %08X", events);
            return false;
        }
    } else {
        {
            // The lock covers just the write part; OnReadEvent takes it again and checks the
            // handle anew, since a failed send may have closed the socket.
            SockLock lock(_sockMutex, L"UDP socket: HandleSocketEvents(write)", 5, "HandleSocketEvents",
                          __FILE__, __LINE__);
            if (!IsHandleValid()) {
                return false;
            }
            if (events & FD_WRITE) {
                _writable = true;
                _SockLog(4, L"%ls: UDP socket %d (%08X): event = WRITE");
            }
            // Tested apart from the write event: while the socket has room, a pass that was woken
            // by a read event sends queued datagrams too.
            if (_writable) {
                result = OnWriteEvent();
            }
        }
        if (!(events & FD_READ)) {
            return result;
        }
    }
    // OnReadEvent stands first because || would skip it whenever the write part had already
    // returned true.
    return OnReadEvent() || result;
}

void UdpSock::implOnError(const ErrInfo& error)
{
    if (const auto receiver = _LockReceiver()) {
        receiver->OnError(this, error);
    }
}

void UdpSock::implOnClose(const ErrInfo& error)
{
    if (const auto receiver = _LockReceiver()) {
        receiver->OnClose(this, error);
    }
}

UdpSock::CallbackJob::CallbackJob(std::weak_ptr<IUdpReceiver> receiver, std::weak_ptr<UdpSock> sock,
                                  std::unique_ptr<Packet> data, const SockAddr& from)
    : ICallbackJob(kSockTypeUdp), Receiver(std::move(receiver)), Sock(std::move(sock)), Data(std::move(data)),
      From(from)
{}

// Runs later than the receipt, so both ends may be gone by now, and the datagram is then dropped
// without a report.
void UdpSock::CallbackJob::Run()
{
    const auto receiver = Receiver.lock();
    const auto sock = Sock.lock();
    if (!receiver || !sock) {
        return;
    }
    // Holding the socket lock keeps a Close on another thread from finishing its work in the
    // middle of the callback.
    SockLock lock(sock->GetSockMutex(), L"", 5, "Run", __FILE__, __LINE__);
    // A socket closed meanwhile delivers nothing more.
    if (sock->IsHandleValid() && sock->_LockReceiver()) {
        receiver->OnDatagramReceived(sock.get(), std::move(Data), From);
    }
}

}  // namespace Network
