// src/net/udp_recv_ring.cpp
#include "net/udp_recv_ring.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace Network {

namespace {

static_assert(offsetof(io_uring_buf_ring, tail) == offsetof(io_uring_buf, resv), "the buffer ring's tail");

constexpr uint64_t kPollKey = uint64_t{1} << 63;
constexpr uint64_t kCancelKey = kPollKey | 1;
constexpr uint16_t kBufferGroup = 1;
constexpr unsigned kSubmissionEntries = 256;
// Completions the kernel may hold before the reactor takes them: a burst of every socket's datagrams.
constexpr unsigned kCompletionEntries = 8192;
// With many sockets receiving, a wait that has seen a completion gathers more for up to kGatherUs (or until
// kGatherCompletions are due) before it returns: a burst of every socket's datagrams is then taken in a few
// wake-ups instead of one per handful of datagrams. The same count bounds the deferred receives such a
// wait runs (otherwise the kernel runs 20 per call).
constexpr unsigned kGatherCompletions = 128;
constexpr uint32_t kGatherUs = 200;
// Below this many receiving sockets the minimum wait's timer costs more than the wake-ups it saves.
constexpr std::size_t kGatherSockets = 128;
// The kernel's flag for a minimum wait (min_wait_usec, the pad of older headers).
constexpr uint32_t kFeatureMinTimeout = 1u << 15;
// Enter calls a cancel or the close waits through at most for the kernel to end the receives: each runs a
// bounded share of the work deferred to the thread.
constexpr int kCancelRounds = 1000;

int RecvRingSysEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                     std::size_t argBytes)
{
    return detail::IoUringEnter(fd, submit, minComplete, flags, arg, argBytes);
}

std::atomic<int> g_refusal{0};
std::atomic<bool> g_cancelGiveUp{false};
std::atomic<bool> g_gathering{true};
std::atomic<UdpRecvRing::EnterCall> g_recvRingEnter{RecvRingSysEnter};

constexpr uint64_t SlotOf(uint64_t key)
{
    return key & ((uint64_t{1} << UdpRecvRing::kSlotBits) - 1);
}

}  // namespace

void UdpRecvRing::SetRefusal(int error)
{
    g_refusal.store(error);
}

void UdpRecvRing::SetCancelGiveUp(bool on)
{
    g_cancelGiveUp.store(on);
}

void UdpRecvRing::SetGathering(bool on)
{
    g_gathering.store(on);
}

void UdpRecvRing::SetEnterCall(EnterCall call)
{
    g_recvRingEnter.store(call != nullptr ? call : RecvRingSysEnter);
}

std::unique_ptr<UdpRecvRing> UdpRecvRing::Open(int epollFd, int& error)
{
    error = g_refusal.load();
    if (error != 0) {
        return nullptr;
    }
    std::unique_ptr<UdpRecvRing> ring(new UdpRecvRing());
    error = ring->_Open(epollFd);
    if (error != 0) {
        return nullptr;
    }
    return ring;
}

int UdpRecvRing::_Open(int epollFd)
{
    // Deferred task work runs the receives only inside this thread's enter calls: a wake-up takes every
    // socket's datagrams at once. Older kernels get the closest they know.
    const unsigned flagSets[] = {
        IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
        IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
        0,
    };
    int error = EINVAL;
    for (const unsigned flags : flagSets) {
        io_uring_params params{};
        params.flags = flags | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
        params.cq_entries = kCompletionEntries;
        error = _ring.Open(kSubmissionEntries, params);
        if (error == 0) {
            // The wait needs a time-out; completions must never be dropped.
            if ((params.features & IORING_FEAT_EXT_ARG) == 0 || (params.features & IORING_FEAT_NODROP) == 0) {
                return ENOSYS;
            }
            _gather = (params.features & kFeatureMinTimeout) != 0 && g_gathering.load();
            break;
        }
        if (error != EINVAL || _ring.Fd() >= 0) {
            return error;
        }
    }
    if (error != 0) {
        return error;
    }
    const std::size_t bufferBytes = std::size_t{kBuffers} * kBufferBytes;
    void* buffers = mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffers == MAP_FAILED) {
        return errno;
    }
    _buffers = static_cast<char*>(buffers);
    _bufferRingBytes = std::size_t{kBuffers} * sizeof(io_uring_buf);
    void* bufferRing =
        mmap(nullptr, _bufferRingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bufferRing == MAP_FAILED) {
        return errno;
    }
    _bufferRing = static_cast<io_uring_buf_ring*>(bufferRing);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uint64_t>(_bufferRing);
    registration.ring_entries = kBuffers;
    registration.bgid = kBufferGroup;
    if (detail::IoUringRegister(_ring.Fd(), IORING_REGISTER_PBUF_RING, &registration, 1) != 0) {
        return errno;
    }
    _bufferRingRegistered = true;
    for (unsigned i = 0; i < kBuffers; ++i) {
        _Recycle(static_cast<uint16_t>(i));
    }
    __atomic_store_n(&_bufferRing->tail, _bufferTail, __ATOMIC_RELEASE);
    _header.msg_namelen = sizeof(sockaddr_in);
    _epollFd = epollFd;
    if (!_ArmPoll()) {
        return ENOSPC;
    }
    return Wait(0);
}

UdpRecvRing::~UdpRecvRing()
{
    // The kernel writes into the buffers until it has reported every receive ended.
    bool ended = true;
    if (_ring.Fd() >= 0) {
        _closing = true;
        if (io_uring_sqe* sqe = _FreeEntry()) {
            sqe->opcode = IORING_OP_ASYNC_CANCEL;
            sqe->cancel_flags = IORING_ASYNC_CANCEL_ANY;
            sqe->user_data = kCancelKey;
        }
        Completion items[64];
        ended = !_pollArmed && Outstanding() == 0;
        for (int round = 0; round < kCancelRounds && !ended; ++round) {
            if (Wait(0) != 0) {
                break;
            }
            for (unsigned taken; (taken = Take(items, 64)) != 0;) {
                Release(items, taken);
            }
            ended = !_pollArmed && Outstanding() == 0;
        }
        if (_bufferRingRegistered) {
            io_uring_buf_reg registration{};
            registration.bgid = kBufferGroup;
            detail::IoUringRegister(_ring.Fd(), IORING_UNREGISTER_PBUF_RING, &registration, 1);
        }
    }
    if (_bufferRing) {
        munmap(_bufferRing, _bufferRingBytes);
    }
    // A receive the kernel never reported ended may still fill a buffer it took: the buffers stay mapped
    // rather than become memory the process uses for something else.
    if (_buffers && ended) {
        munmap(_buffers, std::size_t{kBuffers} * kBufferBytes);
    }
}

io_uring_sqe* UdpRecvRing::_FreeEntry()
{
    if (io_uring_sqe* sqe = _ring.NextEntry()) {
        return sqe;
    }
    // A full submission ring is emptied by submitting it.
    Wait(0);
    return _ring.NextEntry();
}

bool UdpRecvRing::_ArmPoll()
{
    io_uring_sqe* sqe = _FreeEntry();
    if (!sqe) {
        return false;
    }
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = _epollFd;
    sqe->poll32_events = POLLIN;
    sqe->len = IORING_POLL_ADD_MULTI;
    sqe->user_data = kPollKey;
    _pollArmed = true;
    return true;
}

bool UdpRecvRing::Arm(int fd, uint64_t key)
{
    io_uring_sqe* sqe = _FreeEntry();
    if (!sqe) {
        return false;
    }
    sqe->opcode = IORING_OP_RECVMSG;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uint64_t>(&_header);
    sqe->len = 1;
    sqe->ioprio = IORING_RECV_MULTISHOT;
    sqe->flags = IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    sqe->user_data = key;
    const uint64_t slot = SlotOf(key);
    if (_live.size() <= slot) {
        _live.resize(slot + 1, 0);
    }
    _armed += _live[slot] == 0 ? 1 : 0;
    _live[slot] = key;
    return true;
}

bool UdpRecvRing::_IsLive(uint64_t key) const
{
    const uint64_t slot = SlotOf(key);
    return slot < _live.size() && _live[slot] == key;
}

bool UdpRecvRing::Cancel(uint64_t key)
{
    if (!_IsLive(key)) {
        return true;
    }
    if (!g_cancelGiveUp.load()) {
        if (io_uring_sqe* sqe = _FreeEntry()) {
            sqe->opcode = IORING_OP_ASYNC_CANCEL;
            sqe->addr = key;
            sqe->user_data = kCancelKey;
        }
        // The receive's last completion is queued once the kernel has freed it, and with it its socket.
        const auto last = [key](const io_uring_cqe& cqe) {
            return cqe.user_data == key && (cqe.flags & IORING_CQE_F_MORE) == 0;
        };
        for (int round = 0; round < kCancelRounds; ++round) {
            if (Wait(0) != 0) {
                break;
            }
            if (_ring.AnyQueuedCompletion(last)) {
                return true;
            }
        }
    }
    // The caller gives the slot to another socket; a receive armed there must not stand in for this one,
    // whose end alone lets the buffers go.
    _live[SlotOf(key)] = 0;
    --_armed;
    _abandoned.push_back(key);
    return false;
}

int UdpRecvRing::Wait(int timeoutMs)
{
    _ring.Publish();
    __kernel_timespec timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_nsec = static_cast<long long>(timeoutMs % 1000) * 1000000;
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&timeout);
    // A look without waiting asks for nothing: a larger count would take it through the kernel's timed
    // wait, which costs a reactor that looks again and again under a TCP flood.
    unsigned minComplete = timeoutMs > 0 ? 1 : 0;
    if (timeoutMs > 0 && _gather && _armed >= kGatherSockets) {
        minComplete = kGatherCompletions;
        arg.pad = kGatherUs;
    }
    for (;;) {
        const int done =
            g_recvRingEnter.load()(_ring.Fd(), _ring.Unsubmitted(), minComplete,
                                   IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
        if (done >= 0) {
            _ring.Submitted(static_cast<unsigned>(done));
            return 0;
        }
        // A time-out, a signal, or completions the kernel holds for want of room: none is a failure.
        if (errno == ETIME || errno == EINTR || errno == EBUSY || errno == EAGAIN) {
            return 0;
        }
        return errno;
    }
}

unsigned UdpRecvRing::Take(Completion* out, unsigned max)
{
    unsigned count = 0;
    io_uring_cqe cqe;
    // A completion may give two entries: its datagram and the end of its receive.
    while (count + 2 <= max && _ring.NextCompletion(cqe)) {
        if (cqe.user_data == kCancelKey) {
            continue;
        }
        if (cqe.user_data == kPollKey) {
            if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                _pollArmed = false;
            }
            Completion& c = out[count++];
            c = Completion();
            c.kind = Completion::EpollReady;
            c.result = cqe.res;
            continue;
        }
        if (cqe.flags & IORING_CQE_F_BUFFER) {
            const auto buffer = static_cast<uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
            if (cqe.res < 0 || buffer >= kBuffers) {
                _Recycle(buffer);
            } else {
                const char* start = _buffers + std::size_t{buffer} * kBufferBytes;
                const auto* header = reinterpret_cast<const io_uring_recvmsg_out*>(start);
                const char* name = start + sizeof(io_uring_recvmsg_out);
                Completion& c = out[count++];
                c = Completion();
                c.kind = Completion::Datagram;
                c.key = cqe.user_data;
                c.buffer = buffer;
                c.data = name + _header.msg_namelen + header->controllen;
                c.size = header->payloadlen;
                c.truncated = (header->flags & MSG_TRUNC) != 0;
                c.from = header->namelen >= sizeof(sockaddr_in) ? reinterpret_cast<const sockaddr_in*>(name)
                                                                : nullptr;
            }
        }
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
            const uint64_t slot = SlotOf(cqe.user_data);
            if (slot < _live.size() && _live[slot] == cqe.user_data) {
                _live[slot] = 0;
                --_armed;
            } else if (const auto given = std::find(_abandoned.begin(), _abandoned.end(), cqe.user_data);
                       given != _abandoned.end()) {
                _abandoned.erase(given);
            }
            Completion& c = out[count++];
            c = Completion();
            c.kind = Completion::Ended;
            c.key = cqe.user_data;
            c.result = cqe.res < 0 ? cqe.res : 0;
        }
    }
    if (!_pollArmed && !_closing) {
        _ArmPoll();
    }
    __atomic_store_n(&_bufferRing->tail, _bufferTail, __ATOMIC_RELEASE);
    return count;
}

void UdpRecvRing::Release(const Completion* items, unsigned count)
{
    bool any = false;
    for (unsigned i = 0; i < count; ++i) {
        if (items[i].kind == Completion::Datagram) {
            _Recycle(items[i].buffer);
            any = true;
        }
    }
    if (any) {
        __atomic_store_n(&_bufferRing->tail, _bufferTail, __ATOMIC_RELEASE);
    }
}

void UdpRecvRing::_Recycle(uint16_t buffer)
{
    // Field by field: the ring's tail shares the first entry's last bytes. The entries start at the ring's
    // own address: the header's flexible array sits one empty member further on in C++.
    io_uring_buf& entry =
        reinterpret_cast<io_uring_buf*>(static_cast<void*>(_bufferRing))[_bufferTail & (kBuffers - 1)];
    entry.addr = reinterpret_cast<uint64_t>(_buffers + std::size_t{buffer} * kBufferBytes);
    entry.len = kBufferBytes;
    entry.bid = buffer;
    ++_bufferTail;
}

}  // namespace Network
