// src/net/io_uring_ring.h
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>

namespace Network::detail {

// The raw system calls of io_uring: their result, -1 with errno on failure.
int IoUringSetup(unsigned entries, io_uring_params* params);
int IoUringEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                 std::size_t argBytes);
int IoUringRegister(int fd, unsigned opcode, const void* arg, unsigned count);

// The submission and completion rings of one io_uring instance, mapped into the process: what the send
// batch and the reactor's receive ring share. Used by one thread at a time.
class IoUringRing
{
public:
    IoUringRing() = default;
    ~IoUringRing();
    IoUringRing(const IoUringRing&) = delete;
    IoUringRing& operator=(const IoUringRing&) = delete;

    // Sets the instance up with the flags and sizes of params (which the kernel fills in) and maps its
    // rings: 0, or the error number of the call that failed.
    int Open(unsigned entries, io_uring_params& params);
    int Fd() const { return _fd; }
    unsigned Capacity() const { return _sqEntries; }

    // A cleared submission entry, or nullptr while the ring is full until the next enter call.
    io_uring_sqe* NextEntry();
    // Entries filled since the kernel last took some.
    unsigned Unsubmitted() const { return _unsubmitted; }
    // Makes the filled entries visible to the kernel, which takes them in the next enter call.
    void Publish() { __atomic_store_n(_sqTail, _localTail, __ATOMIC_RELEASE); }
    // The kernel took that many of them.
    void Submitted(unsigned count) { _unsubmitted -= count < _unsubmitted ? count : _unsubmitted; }
    // Takes back the entries the kernel has not taken (without a polling thread it reads them only inside
    // an enter call); their count. They are the last ones filled.
    unsigned Withdraw();

    // The next completion, taken off the queue; false when there is none.
    bool NextCompletion(io_uring_cqe& out)
    {
        const unsigned head = *_cqHead;
        if (head == __atomic_load_n(_cqTail, __ATOMIC_ACQUIRE)) {
            return false;
        }
        out = _cqes[head & _cqMask];
        __atomic_store_n(_cqHead, head + 1, __ATOMIC_RELEASE);
        return true;
    }
    // Calls take(cqe) for each completion there is, in order, each one off the queue before its call (a
    // call may enter the ring again); their count.
    template <class F> unsigned ForEachCompletion(F&& take)
    {
        unsigned count = 0;
        io_uring_cqe cqe;
        while (NextCompletion(cqe)) {
            ++count;
            take(cqe);
        }
        return count;
    }
    // Whether a completion not yet taken matches: completions stay queued.
    template <class F> bool AnyQueuedCompletion(F&& match) const
    {
        const unsigned tail = __atomic_load_n(_cqTail, __ATOMIC_ACQUIRE);
        for (unsigned head = *_cqHead; head != tail; ++head) {
            if (match(_cqes[head & _cqMask])) {
                return true;
            }
        }
        return false;
    }

private:
    int _fd = -1;
    void* _map = nullptr;
    std::size_t _mapBytes = 0;
    io_uring_sqe* _sqes = nullptr;
    std::size_t _sqesBytes = 0;
    unsigned* _sqHead = nullptr;
    unsigned* _sqTail = nullptr;
    unsigned _sqMask = 0;
    unsigned _sqEntries = 0;
    unsigned _localTail = 0;
    unsigned _unsubmitted = 0;
    unsigned* _cqHead = nullptr;
    unsigned* _cqTail = nullptr;
    unsigned _cqMask = 0;
    io_uring_cqe* _cqes = nullptr;
};

}  // namespace Network::detail
