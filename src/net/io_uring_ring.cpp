// src/net/io_uring_ring.cpp
#include "net/io_uring_ring.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Network::detail {

// Issues the io_uring system calls directly and keeps the process's side of the mapped rings. Open
// must succeed before entries are requested. NextEntry then advances a private tail, Publish shows
// that tail to the kernel, and an enter call lets the kernel take the entries, after which
// Submitted lowers the count that Withdraw relies on.
int IoUringSetup(unsigned entries, io_uring_params* params)
{
    return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int IoUringEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                 std::size_t argBytes)
{
    return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, minComplete, flags, arg, argBytes));
}

int IoUringRegister(int fd, unsigned opcode, const void* arg, unsigned count)
{
    return static_cast<int>(syscall(__NR_io_uring_register, fd, opcode, arg, count));
}

IoUringRing::~IoUringRing()
{
    // Each resource is tested separately, so this also cleans up after an Open that failed
    // halfway; Open itself releases nothing on its error paths.
    if (_sqes) {
        munmap(_sqes, _sqesBytes);
    }
    if (_map) {
        munmap(_map, _mapBytes);
    }
    if (_fd >= 0) {
        close(_fd);
    }
}

int IoUringRing::Open(unsigned entries, io_uring_params& params)
{
    _fd = IoUringSetup(entries, &params);
    if (_fd < 0) {
        return errno;
    }
    // The completion ring is addressed through the same mapping as the submission ring below,
    // which only works when the kernel offers this feature.
    if (!(params.features & IORING_FEAT_SINGLE_MMAP)) {
        return ENOSYS;
    }
    // One mapping holds both rings.
    _mapBytes = std::max(params.sq_off.array + params.sq_entries * sizeof(uint32_t),
                         params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    _map = mmap(nullptr, _mapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, _fd, IORING_OFF_SQ_RING);
    if (_map == MAP_FAILED) {
        // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
        _map = nullptr;
        return errno;
    }
    _sqesBytes = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes =
        mmap(nullptr, _sqesBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, _fd, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) {
        return errno;
    }
    _sqes = static_cast<io_uring_sqe*>(sqes);
    char* sq = static_cast<char*>(_map);
    // The kernel gives its offsets in bytes, hence the char pointer as base.
    _sqHead = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
    _sqTail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    _sqMask = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    _sqEntries = params.sq_entries;
    unsigned* array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    // Slot i of the ring always names entry i: entries are filled in ring order.
    for (unsigned i = 0; i < _sqEntries; ++i) {
        array[i] = i;
    }
    _cqHead = reinterpret_cast<unsigned*>(sq + params.cq_off.head);
    _cqTail = reinterpret_cast<unsigned*>(sq + params.cq_off.tail);
    _cqMask = *reinterpret_cast<unsigned*>(sq + params.cq_off.ring_mask);
    _cqes = reinterpret_cast<io_uring_cqe*>(sq + params.cq_off.cqes);
    return 0;
}

io_uring_sqe* IoUringRing::NextEntry()
{
    const unsigned head = __atomic_load_n(_sqHead, __ATOMIC_ACQUIRE);
    // Both counters run on without being masked, and unsigned subtraction stays right when they
    // wrap: tail 2 with head 4294967294 means 4 entries in use.
    if (_localTail - head >= _sqEntries) {
        return nullptr;
    }
    // The mask turns the running counter into a slot: with 8 entries the mask is 7, so tail 9 uses
    // slot 1.
    io_uring_sqe* sqe = &_sqes[_localTail & _sqMask];
    *sqe = io_uring_sqe{};
    ++_localTail;
    ++_unsubmitted;
    return sqe;
}

unsigned IoUringRing::Withdraw()
{
    const unsigned count = _unsubmitted;
    // With tail 10 and 3 entries not taken, the tail returns to 7, and publishing it hides them
    // from the kernel even if they were published before. Submitted must already have counted what
    // the kernel took, or the tail would fall behind the head.
    _localTail -= count;
    Publish();
    _unsubmitted = 0;
    return count;
}

}  // namespace Network::detail
