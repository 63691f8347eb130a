#pragma once

#include "common/environment.h"
#include "common/usage_counter_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace cmn {

// A member that counts the live objects of T under a name in the process's usage-counter registry.
// Without a registry (none in the environment, or default construction) it counts nothing.
template <typename T> class UsageCounter
{
public:
    UsageCounter() = default;

    explicit UsageCounter(const char* name)
    {
        Environment environment;
        _manager = environment->UsageCounterManager();
        if (!_manager) {
            return;
        }
        if (_CounterIndex == 0) {
            _manager->RegisterCounter(name, &_CounterMemory, _CounterIndex);
        }
        _manager->IncrementCounter(_CounterIndex);
    }

    UsageCounter(const UsageCounter& other) : _manager(other._manager)
    {
        if (_manager) {
            _manager->IncrementCounter(_CounterIndex);
        }
    }

    UsageCounter(UsageCounter&& other) noexcept : _manager(other._manager)
    {
        if (_manager) {
            _manager->IncrementCounter(_CounterIndex);
        }
    }

    // The counted object keeps its own count.
    UsageCounter& operator=(const UsageCounter&) { return *this; }
    UsageCounter& operator=(UsageCounter&&) noexcept { return *this; }

    ~UsageCounter()
    {
        if (_manager) {
            _manager->DecrementCounter(_CounterIndex);
        }
    }

    // The registry changes the cell atomically.
    static uint64_t GetCount() { return std::atomic_ref<uint64_t>(_CounterMemory).load(); }

    static inline volatile unsigned long _CounterIndex = 0;
    static inline uint64_t _CounterMemory = 0;

private:
    std::shared_ptr<IUsageCounterManager> _manager;
};

}  // namespace cmn
