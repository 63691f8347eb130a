// src/net/udp_send_batch.cpp
#include "net/udp_send_batch.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "net/io_uring_ring.h"
#include "net/packet.h"
#include "net/udp_sock.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <type_traits>

namespace Network {

namespace {

thread_local UdpSendBatch* t_current = nullptr;

int SysEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags)
{
    return detail::IoUringEnter(fd, submit, minComplete, flags, nullptr, 0);
}

std::atomic<UdpSendBatch::EnterCall> g_enter{SysEnter};

void LogOnce(const std::wstring& text)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        if (const auto log = Environment()->DebugLog()) {
            log->LogRecord(std::wstring_view(text), 0);
        }
    });
}

}  // namespace

// The batch's io_uring instance: submissions go through the (replaceable) enter call.
class UdpSendBatch::Ring : public detail::IoUringRing
{
public:
    // 0, or the error of the call that failed.
    int Open(unsigned entries)
    {
        io_uring_params params{};
        // Completions are taken at the next flush: the kernel need not interrupt the thread for them.
        params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL;
        int error = IoUringRing::Open(entries, params);
        if (error == EINVAL && Fd() < 0) {
            params = {};
            error = IoUringRing::Open(entries, params);
        }
        return error;
    }

    // Submits the entries filled since the last call and waits for minComplete completions; the error
    // of the call, or 0.
    int Enter(unsigned minComplete)
    {
        Publish();
        for (;;) {
            const unsigned flags = minComplete > 0 ? IORING_ENTER_GETEVENTS : 0;
            const int done = g_enter.load(std::memory_order_relaxed)(Fd(), Unsubmitted(), minComplete, flags);
            if (done >= 0) {
                Submitted(static_cast<unsigned>(done));
                if (Unsubmitted() == 0 || done == 0) {
                    return 0;
                }
                continue;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }
};

UdpSendBatch::UdpSendBatch(unsigned capacity, Mode mode) : _mode(mode)
{
    _slots.resize(std::max(1u, capacity));
    _free.reserve(_slots.size());
    _queued.reserve(_slots.size());
    for (size_t i = _slots.size(); i-- > 0;) {
        _free.push_back(static_cast<uint32_t>(i));
    }
}

UdpSendBatch::~UdpSendBatch()
{
    if (t_current == this) {
        t_current = nullptr;
    }
    Flush();
    // The kernel may still read packets of sends that waited for room: they live until it is done.
    while (_ring && Held() > 0) {
        if (_ring->Enter(1) != 0) {
            break;
        }
        _Reap();
    }
}

UdpSendBatch::Scope::Scope(UdpSendBatch& batch) : _previous(t_current)
{
    if (!_previous) {
        t_current = &batch;
    }
}

UdpSendBatch::Scope::~Scope()
{
    if (!_previous && t_current) {
        UdpSendBatch* batch = t_current;
        t_current = nullptr;
        batch->Flush();
    }
}

UdpSendBatch* UdpSendBatch::Current()
{
    UdpSendBatch* batch = t_current;
    return batch && batch->IsActive() ? batch : nullptr;
}

template <class P>
bool UdpSendBatch::_Queue(std::shared_ptr<UdpSock>&& sock, int fd, P& packet, const SockAddr& to,
                          bool waitIfBlocked)
{
    if (!_EnsureRing()) {
        return false;
    }
    if (_free.empty()) {
        // A full batch goes out now; slots the kernel still holds come back as it finishes them.
        Flush();
        if (_free.empty()) {
            return false;
        }
    }
    const uint32_t index = _free.back();
    _free.pop_back();
    Slot& slot = _slots[index];
    slot.sock = std::move(sock);
    slot.fd = fd;
    slot.to = *static_cast<const sockaddr_in*>(to);
    slot.waitIfBlocked = waitIfBlocked;
    // A shared packet is read-only to every owner: its bytes stay as they are until the last one lets go.
    slot.iov = {packet->GetDataPtr(), packet->GetDataSize()};
    slot.bytes = packet->GetDataSize();
    if constexpr (std::is_same_v<P, std::unique_ptr<Packet>>) {
        slot.owned = std::move(packet);
    } else {
        slot.shared = std::move(packet);
    }
    _queued.push_back(index);
    return true;
}

bool UdpSendBatch::Queue(std::shared_ptr<UdpSock> sock, int fd, std::unique_ptr<Packet>& packet,
                         const SockAddr& to, bool waitIfBlocked)
{
    return _Queue(std::move(sock), fd, packet, to, waitIfBlocked);
}

bool UdpSendBatch::Queue(std::shared_ptr<UdpSock> sock, int fd, std::shared_ptr<Packet>& packet,
                         const SockAddr& to, bool waitIfBlocked)
{
    return _Queue(std::move(sock), fd, packet, to, waitIfBlocked);
}

bool UdpSendBatch::_EnsureRing()
{
    if (_ring) {
        return true;
    }
    if (!IsActive()) {
        return false;
    }
    auto ring = std::make_unique<Ring>();
    // One submission entry per slot; the completion ring is twice that, so it never overflows.
    const int error = ring->Open(static_cast<unsigned>(_slots.size()));
    if (error != 0) {
        _ringFailed = true;
        LogOnce(
            wstring_format(L"UdpSendBatch: io_uring is not available (%ls); datagrams are sent one by one",
                           os::SystemErrCodeTextW(error)));
        return false;
    }
    _ring = std::move(ring);
    return true;
}

void UdpSendBatch::Flush()
{
    if (!_ring) {
        return;
    }
    _Reap();
    if (!_queued.empty()) {
        _Submit();
    }
}

void UdpSendBatch::_Submit()
{
    size_t next = 0;
    while (next < _queued.size()) {
        // The sockets stay open while their entries are submitted: a closed descriptor's number may
        // already name another socket.
        size_t held = next;
        for (; held < _queued.size(); ++held) {
            const uint32_t index = _queued[held];
            Slot& slot = _slots[index];
            if (!slot.sock->_HoldForBatch(slot.fd)) {
                // Closed since it was queued: the datagram goes nowhere, as it would have after the close.
                _queued[held] = UINT32_MAX;
                _Release(index, -EBADF);
                continue;
            }
            io_uring_sqe* sqe = _ring->NextEntry();
            if (!sqe) {
                slot.sock->_ReleaseBatchHold();
                break;
            }
            slot.iov.iov_len = slot.bytes;
            slot.message = {};
            slot.message.msg_name = &slot.to;
            slot.message.msg_namelen = sizeof(sockaddr_in);
            slot.message.msg_iov = &slot.iov;
            slot.message.msg_iovlen = 1;
            sqe->opcode = IORING_OP_SENDMSG;
            sqe->fd = slot.fd;
            sqe->addr = reinterpret_cast<uint64_t>(&slot.message);
            sqe->len = 1;
            sqe->msg_flags = MSG_NOSIGNAL | (slot.waitIfBlocked ? 0u : unsigned{MSG_DONTWAIT});
            sqe->user_data = index;
        }
        const int error = _ring->Enter(0);
        // Entries the kernel did not take are taken back and not sent: once the holds below are gone their
        // sockets may close and the descriptor numbers name other sockets by any later call.
        unsigned untaken = _ring->Withdraw();
        for (size_t k = next; k < held; ++k) {
            if (_queued[k] != UINT32_MAX) {
                _slots[_queued[k]].sock->_ReleaseBatchHold();
            }
        }
        for (size_t k = held; k-- > next && untaken > 0;) {
            if (_queued[k] != UINT32_MAX) {
                _Release(_queued[k], -EIO);
                _queued[k] = UINT32_MAX;
                --untaken;
            }
        }
        if (error != 0) {
            // Later sends go out one by one.
            _ringFailed = true;
            LogOnce(
                wstring_format(L"UdpSendBatch: io_uring_enter failed (%ls)", os::SystemErrCodeTextW(error)));
            next = held;
            break;
        }
        next = held;
        if (_Reap() == 0 && next < _queued.size()) {
            // The ring is full of sends that wait for room: wait for one to finish.
            if (_ring->Enter(1) != 0) {
                break;
            }
        }
    }
    // Whatever could not be submitted is not sent.
    for (size_t k = next; k < _queued.size(); ++k) {
        if (_queued[k] != UINT32_MAX) {
            _Release(_queued[k], -EIO);
        }
    }
    _queued.clear();
}

void UdpSendBatch::SetEnterCall(EnterCall call)
{
    g_enter.store(call != nullptr ? call : SysEnter, std::memory_order_relaxed);
}

unsigned UdpSendBatch::_Reap()
{
    return _ring->ForEachCompletion(
        [this](const io_uring_cqe& cqe) { _Release(static_cast<uint32_t>(cqe.user_data), cqe.res); });
}

void UdpSendBatch::_Release(uint32_t index, int result)
{
    Slot& slot = _slots[index];
    if (slot.sock) {
        slot.sock->_OnBatchedSend(result, slot.bytes, slot.to);
    }
    slot.owned.reset();
    slot.shared.reset();
    slot.sock.reset();
    _free.push_back(index);
}

}  // namespace Network
