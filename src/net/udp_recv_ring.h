// src/net/udp_recv_ring.h
#pragma once

#include "net/io_uring_ring.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Network {

// The reactor's receives through io_uring: each UDP socket it serves this way has one multishot receive
// armed, whose datagrams land in buffers the ring provides, and the reactor waits in the ring itself,
// which also watches the reactor's epoll set. One system call per wake-up then serves every socket, where
// epoll takes one event and one receive call per socket. The kernel ties the ring to the thread that
// makes it (the receives run when that thread enters the ring): the reactor thread alone makes and uses
// it. Where the kernel refuses io_uring (an older kernel, a seccomp filter), Open fails and the reactor
// stays with epoll.
class UdpRecvRing
{
public:
    // Every buffer holds the receive header, the sender's address and the payload.
    static constexpr unsigned kBufferBytes = 2048;
    static constexpr unsigned kBuffers = 1024;
    static constexpr std::size_t kPayloadRoom =
        kBufferBytes - sizeof(io_uring_recvmsg_out) - sizeof(sockaddr_in);
    // The keys a caller gives its receives: below kKeyLimit, their low kSlotBits naming a slot that has
    // one live receive at a time.
    static constexpr uint64_t kKeyLimit = uint64_t{1} << 62;
    static constexpr unsigned kSlotBits = 24;

    struct Completion
    {
        enum Kind : uint8_t
        {
            Datagram,    // a datagram of the receive key
            Ended,       // the receive of key ended (result: 0 or the negative error that ended it)
            EpollReady,  // the epoll set has events
        };
        Kind kind = Datagram;
        bool truncated = false;  // cut to the buffer's room: the kernel's MSG_TRUNC
        uint16_t buffer = 0;
        int result = 0;
        uint64_t key = 0;
        const char* data = nullptr;
        std::size_t size = 0;  // the datagram's whole size, also when truncated
        const sockaddr_in* from = nullptr;
    };

    // The ring watching epollFd, or null with error set to why.
    static std::unique_ptr<UdpRecvRing> Open(int epollFd, int& error);
    // Cancels every receive and the epoll watch, and takes their completions until the kernel has
    // reported each one ended (a bounded number of enter calls) before the buffers go.
    ~UdpRecvRing();
    UdpRecvRing(const UdpRecvRing&) = delete;
    UdpRecvRing& operator=(const UdpRecvRing&) = delete;

    // Arms the receive of socket fd under key (below kKeyLimit); it is submitted by the next Wait. False
    // when the submission ring is full even after a submission.
    bool Arm(int fd, uint64_t key);
    // Ends the receive of key and returns once the kernel has let go of its socket, so that closing the
    // socket's descriptor then frees its port. Completions stay queued for Take. False when the kernel had
    // not reported the receive ended within the bounded wait: the port stays bound until it does, and the
    // key's slot is free for another receive while this one still counts as outstanding.
    bool Cancel(uint64_t key);
    // Receives the kernel may still fill buffers for: those armed and those a cancel gave up on. The close
    // waits for each to end before the buffers go.
    std::size_t Outstanding() const { return _armed + _abandoned.size(); }
    // Submits what is queued, runs the receives the kernel deferred to this thread, and waits up to
    // timeoutMs (0: not at all) for a completion. 0, or the error number of a failed call.
    int Wait(int timeoutMs);
    // Takes up to max completions off the queue; the datagrams' buffers stay lent until Release.
    unsigned Take(Completion* out, unsigned max);
    void Release(const Completion* items, unsigned count);

    // Tests: Open fails with this error number while it is not 0.
    static void SetRefusal(int error);
    // Tests: while on, Cancel gives up at once and leaves the receive live, as when the kernel does not
    // answer in time.
    static void SetCancelGiveUp(bool on);
    // Benchmarks: rings opened while this is false wait as on a kernel without a minimum wait.
    static void SetGathering(bool on);
    // Whether waits gather a burst (the kernel knows a minimum wait and gathering was not turned off).
    bool Gathers() const { return _gather; }
    // The io_uring_enter system call of every ring (its result, -1 with errno); tests count the calls or
    // put another in its place. Null restores the system call.
    using EnterCall = int (*)(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                              std::size_t argBytes);
    static void SetEnterCall(EnterCall call);

private:
    UdpRecvRing() = default;
    int _Open(int epollFd);
    // A free submission entry, submitting what is queued when there is none; null when still full.
    io_uring_sqe* _FreeEntry();
    bool _ArmPoll();
    void _Recycle(uint16_t buffer);
    // The receive of key is armed and has not yet queued its last completion.
    bool _IsLive(uint64_t key) const;

    detail::IoUringRing _ring;
    // The kernel knows a minimum wait: waits gather completions.
    bool _gather = false;
    int _epollFd = -1;
    bool _pollArmed = false;
    // Set by the close: a watch that ends is not armed again.
    bool _closing = false;
    // The provided buffers and their ring.
    char* _buffers = nullptr;
    io_uring_buf_ring* _bufferRing = nullptr;
    std::size_t _bufferRingBytes = 0;
    uint16_t _bufferTail = 0;
    bool _bufferRingRegistered = false;
    // The one header every receive reads its sizes from.
    msghdr _header{};
    // Keys whose receive is live, by the slot the key names (its low bits), and how many are.
    std::vector<uint64_t> _live;
    std::size_t _armed = 0;
    // Keys whose cancel gave up and whose end the kernel has not yet reported: no longer in their slot,
    // which another receive may take, but the kernel may still write into buffers for them.
    std::vector<uint64_t> _abandoned;
};

}  // namespace Network
