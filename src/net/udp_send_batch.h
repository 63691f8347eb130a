// src/net/udp_send_batch.h
#pragma once

#include "net/sock_addr.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Network {

class Packet;
class UdpSock;

// The datagrams that one thread sends in one audio cycle, handed to the kernel together: while a Scope
// is open on a thread, the synchronous sends of its UDP sockets queue their packets here (no copy of a
// packet given by pointer) instead of making one system call each, and the end of the scope submits
// them all with one io_uring_enter. A queued packet stays owned by the batch until the kernel reports it
// sent. Where io_uring cannot be set up (older kernel, a seccomp filter), the batch stays inactive, once
// logged, and sends go out one by one as before.
//
// One thread at a time uses a batch: the one that opens its scopes (the audio cycle's thread may change
// when its clock restarts; the cycle's lock orders the two). The ring is made at the first queued send.
class UdpSendBatch
{
public:
    enum class Mode
    {
        Ring,    // io_uring when the kernel allows it
        Direct,  // no ring: every send goes out at once (the fallback)
    };

    explicit UdpSendBatch(unsigned capacity = 1024, Mode mode = Mode::Ring);
    // Waits for the datagrams the kernel still holds.
    ~UdpSendBatch();
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;

    // Makes the batch the calling thread's for its lifetime; the end of the outermost scope flushes.
    class Scope
    {
    public:
        explicit Scope(UdpSendBatch& batch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        UdpSendBatch* _previous;
    };

    // The batch of the calling thread's open scope, if it can take datagrams.
    static UdpSendBatch* Current();

    // Takes the packet (moved from only on success) for fd, which the caller read under the socket's
    // lock; false when the batch cannot take it and the caller sends it itself.
    bool Queue(std::shared_ptr<UdpSock> sock, int fd, std::unique_ptr<Packet>& packet, const SockAddr& to,
               bool waitIfBlocked);
    bool Queue(std::shared_ptr<UdpSock> sock, int fd, std::shared_ptr<Packet>& packet, const SockAddr& to,
               bool waitIfBlocked);

    // Submits what is queued and reaps what the kernel has finished.
    void Flush();

    // False once the ring could not be made, or in Direct mode.
    bool IsActive() const { return _mode == Mode::Ring && !_ringFailed; }
    // Datagrams queued and not yet reported sent.
    size_t Held() const { return _slots.size() - _free.size(); }

    // The io_uring_enter system call (its result and errno); tests put a failing one in its place.
    using EnterCall = int (*)(int fd, unsigned submit, unsigned minComplete, unsigned flags);
    static void SetEnterCall(EnterCall call);

private:
    struct Slot
    {
        std::shared_ptr<UdpSock> sock;
        std::unique_ptr<Packet> owned;
        std::shared_ptr<Packet> shared;
        int fd = -1;
        size_t bytes = 0;
        sockaddr_in to{};
        iovec iov{};
        msghdr message{};
        bool waitIfBlocked = true;
    };
    class Ring;

    // Both Queue forms: they differ only in which member keeps the packet.
    template <class P>
    bool _Queue(std::shared_ptr<UdpSock>&& sock, int fd, P& packet, const SockAddr& to, bool waitIfBlocked);
    bool _EnsureRing();
    void _Submit();
    unsigned _Reap();
    void _Release(uint32_t index, int result);

    const Mode _mode;
    bool _ringFailed = false;
    std::unique_ptr<Ring> _ring;
    std::vector<Slot> _slots;
    std::vector<uint32_t> _free;
    // Queued and not yet submitted, in order.
    std::vector<uint32_t> _queued;
};

}  // namespace Network
