// src/web/http_listener_event.h
#pragma once

#include "core/event.h"

#include <string>

namespace Sync {

inline constexpr uint32_t kHttpListenerStateChangedEventId = 11;

// A web listener opened or failed to open; its owners fire it to the brain, nothing handles it yet.
class HttpListenerStateChangedEvent : public Event
{
public:
    static constexpr uint32_t kId = kHttpListenerStateChangedEventId;

    HttpListenerStateChangedEvent(std::wstring listener, bool opened)
        : Event(kId), Listener(std::move(listener)), Opened(opened)
    {}

    std::wstring Listener;  // the listener's address
    bool Opened;
};

}  // namespace Sync
