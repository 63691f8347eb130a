#pragma once

#include <cstdint>

namespace cmn {

// The process's registry of live-object counters, reached through IEnvironment::UsageCounterManager().
// Indexes: 0 not registered yet, 1..n registered, all bits set switched off (every change ignored).
// An index is valid only with the manager that gave it: each manager has its own generation.
class IUsageCounterManager
{
public:
    virtual ~IUsageCounterManager() = default;

    // Registers (or finds again) the counter named name, whose value lives at counterCell (64-bit), and
    // writes its index into index.
    virtual void RegisterCounter(const char* name, void* counterCell, volatile unsigned long& index) = 0;
    virtual void IncrementCounter(unsigned long index) = 0;
    virtual void DecrementCounter(unsigned long index) = 0;
    // Unique among the managers of the process and never 0.
    virtual uint32_t Generation() const = 0;
};

}  // namespace cmn
