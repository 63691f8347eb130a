#pragma once

#include "common/threads/cpu_relax.h"

#include <atomic>
#include <thread>

namespace metrics::detail {

// The sequence count of a record that one writer at a time updates in place while others read it: the
// writer makes the count odd for the length of an update, and a reader takes what it read between two
// equal even counts, or reads again. On x86 neither side executes a locked instruction or a fence; the
// fields are SeqCells, so that no access is a data race.
class SeqCount
{
public:
    // Returns what WriteEnd takes. The end stores the start's count plus two, so that even writers that
    // wrongly overlap leave an even count behind and no reader waits for ever.
    unsigned WriteBegin() noexcept
    {
        const unsigned start = _count.load(std::memory_order_relaxed) & ~1u;
        _count.store(start + 1, std::memory_order_relaxed);
        return start;
    }
    void WriteEnd(unsigned start) noexcept { _count.store(start + 2, std::memory_order_release); }

    // The even count a read starts at. A writer preempted inside its update is waited for, yielding.
    unsigned ReadBegin() const noexcept
    {
        unsigned spins = 0;
        for (;;) {
            const unsigned count = _count.load(std::memory_order_acquire);
            if ((count & 1) == 0) {
                return count;
            }
            if (++spins < 64) {
                CpuRelax();
            } else {
                std::this_thread::yield();
            }
        }
    }
    // True when a writer came in since ReadBegin returned begin: what was read may be torn.
    bool ReadAgain(unsigned begin) const noexcept { return _count.load(std::memory_order_relaxed) != begin; }

private:
    std::atomic<unsigned> _count{0};
};

// One field of a SeqCount record. The writer's stores are release stores, so a reader that sees one also
// sees the odd count before it; a reader's loads are acquire loads, so its closing look at the count
// comes after them. Both are plain moves on x86.
template <typename T> class SeqCell
{
public:
    SeqCell() noexcept = default;
    explicit SeqCell(T value) noexcept : _value(value) {}

    // The writer's own view.
    T Get() const noexcept { return _value.load(std::memory_order_relaxed); }
    void Set(T value) noexcept { _value.store(value, std::memory_order_release); }
    // A reader's, between ReadBegin and ReadAgain.
    T Read() const noexcept { return _value.load(std::memory_order_acquire); }

private:
    std::atomic<T> _value{};
};

}  // namespace metrics::detail
