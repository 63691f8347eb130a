// src/messaging/json_message_filter.h
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Network {

// Tells the second copy of a message that a peer sent on two links from the first, by message id.
// An id is forgotten at its second copy, after the lifetime and beyond the history length, so memory
// stays bounded by the history length. Safe to call from any thread.
class IJsonMessageFilter
{
public:
    virtual ~IJsonMessageFilter() = default;
    // True for a duplicate to drop, false for a new message to deliver. Expires old ids after the lookup.
    virtual bool CheckMessageId(uint32_t id) = 0;
    virtual void ClearAll() = 0;
    // Expires old ids only.
    virtual void IdleCycle() = 0;
};

// Monotonic nanoseconds; tests pass a fake clock.
using JsonMessageFilterClock = std::function<uint64_t()>;

// clock defaults to the process's monotonic clock.
std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(uint32_t lifetimeMs, uint32_t historyLength,
                                                            JsonMessageFilterClock clock = {});

}  // namespace Network
