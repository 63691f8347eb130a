#pragma once

#include "common/environment.h"
#include "common/usage_counter_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace cmn {

namespace impl {
// The usage-counter manager of the process environment (creating the environment when there is none), or
// null when it has none. Taken through an Environment handle once per environment and thread, not for
// every counted object: a handle costs a lock and several atomic operations.
std::shared_ptr<IUsageCounterManager> CurrentUsageCounterManager();
}  // namespace impl

// A member that counts the live objects of T under a name in the process's usage-counter registry.
// Without a registry (none in the environment, or default construction) it counts nothing. The class
// registers again with each new registry (a new environment after Environment::Finalize).
template <typename T> class UsageCounter
{
public:
    UsageCounter() = default;

    explicit UsageCounter(const char* name) : _manager(impl::CurrentUsageCounterManager())
    {
        if (!_manager) {
            return;
        }
        _registration = _Register(*_manager, name);
        _manager->IncrementCounter(IndexOf(_registration));
    }

    UsageCounter(const UsageCounter& other) : _manager(other._manager), _registration(other._registration)
    {
        _Change(+1);
    }

    UsageCounter(UsageCounter&& other) noexcept : _manager(other._manager), _registration(other._registration)
    {
        _Change(+1);
    }

    // The counted object keeps its own count.
    UsageCounter& operator=(const UsageCounter&) { return *this; }
    UsageCounter& operator=(UsageCounter&&) noexcept { return *this; }

    ~UsageCounter() { _Change(-1); }

    // The registry changes the cell atomically.
    static uint64_t GetCount() { return std::atomic_ref<uint64_t>(_CounterMemory).load(); }

    static inline uint64_t _CounterMemory = 0;

private:
    static constexpr unsigned long kSwitchedOff = ~0ul;

    // The registration of the class: the manager's generation in the high half and the index in the low
    // half, so that one atomic read gives a matching pair.
    static inline std::atomic<uint64_t> _CounterRegistration{0};

    static unsigned long IndexOf(uint64_t registration)
    {
        const auto low = static_cast<uint32_t>(registration);
        return low == UINT32_MAX ? kSwitchedOff : low;
    }

    static uint64_t _Register(IUsageCounterManager& manager, const char* name)
    {
        const uint64_t generation = manager.Generation();
        const uint64_t current = _CounterRegistration.load(std::memory_order_acquire);
        if (current >> 32 == generation) {
            return current;
        }
        // Two first objects built at once both register; the second finds the name (same index).
        volatile unsigned long index = 0;
        manager.RegisterCounter(name, &_CounterMemory, index);
        const unsigned long got = index;
        const uint64_t registration =
            generation << 32 | (got == kSwitchedOff ? UINT32_MAX : static_cast<uint32_t>(got));
        _CounterRegistration.store(registration, std::memory_order_release);
        return registration;
    }

    // An object of an earlier registry leaves the cell alone once a newer registry took it over.
    void _Change(int delta)
    {
        if (!_manager || _CounterRegistration.load(std::memory_order_acquire) != _registration) {
            return;
        }
        if (delta > 0) {
            _manager->IncrementCounter(IndexOf(_registration));
        } else {
            _manager->DecrementCounter(IndexOf(_registration));
        }
    }

    std::shared_ptr<IUsageCounterManager> _manager;
    uint64_t _registration = 0;
};

}  // namespace cmn
