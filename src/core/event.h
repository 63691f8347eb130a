// src/core/event.h
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Sync {

// Ids from 110001 upward belong to the core; the rest of the program uses small ids (below 100).
inline constexpr uint32_t kDoVoidFuncEventId = 110001;
inline constexpr uint32_t kStartEventId = 110002;
inline constexpr uint32_t kStopEventId = 110003;
inline constexpr uint32_t kErrorDetectedEventId = 110004;
inline constexpr uint32_t kErrorFixedEventId = 110005;
inline constexpr uint32_t kErrorNotifyEventId = 110006;
inline constexpr uint32_t kNewSecondEventId = 110007;
inline constexpr uint32_t kNewMinuteEventId = 110008;
inline constexpr uint32_t kNewHourEventId = 110009;

// Something that happened, handed around as a shared pointer and never changed once sent. Handlers get
// a constant reference and cast it to the class their id implies.
class Event
{
public:
    explicit Event(uint32_t id) : id(id) {}
    virtual ~Event() = default;

    const uint32_t id;
};

// An event whose id is fixed by its type.
template <uint32_t Id> class EventBase : public Event
{
public:
    static constexpr uint32_t kId = Id;

    EventBase() : Event(Id) {}
};

// An event of a fixed id that carries one value.
template <uint32_t Id, typename Data> class EventData : public EventBase<Id>
{
public:
    explicit EventData(Data data) : data(std::move(data)) {}

    Data data;
};

// A function to run on the brain's thread.
class DoVoidFuncEvent : public Event
{
public:
    static constexpr uint32_t kId = kDoVoidFuncEventId;

    explicit DoVoidFuncEvent(std::function<void()> func) : Event(kId), func(std::move(func)) {}

    std::function<void()> func;
};

class ErrorDetectedEvent : public Event
{
public:
    static constexpr uint32_t kId = kErrorDetectedEventId;

    ErrorDetectedEvent(uint32_t code, std::wstring text) : Event(kId), code(code), text(std::move(text)) {}

    uint32_t code;
    std::wstring text;
};

class ErrorFixedEvent : public Event
{
public:
    static constexpr uint32_t kId = kErrorFixedEventId;

    explicit ErrorFixedEvent(uint32_t code) : Event(kId), code(code) {}

    uint32_t code;
};

class ErrorNotifyEvent : public Event
{
public:
    static constexpr uint32_t kId = kErrorNotifyEventId;

    ErrorNotifyEvent(uint32_t code, std::wstring text) : Event(kId), code(code), text(std::move(text)) {}

    uint32_t code;
    std::wstring text;
};

class NewSecondEvent : public Event
{
public:
    static constexpr uint32_t kId = kNewSecondEventId;

    NewSecondEvent(uint32_t minute, uint32_t second) : Event(kId), minute(minute), second(second) {}

    uint32_t minute;  // of the hour
    uint32_t second;  // of the minute
};

class NewMinuteEvent : public Event
{
public:
    static constexpr uint32_t kId = kNewMinuteEventId;

    explicit NewMinuteEvent(uint32_t minute) : Event(kId), minute(minute) {}

    uint32_t minute;  // of the hour
};

class NewHourEvent : public Event
{
public:
    static constexpr uint32_t kId = kNewHourEventId;

    explicit NewHourEvent(uint32_t hour) : Event(kId), hour(hour) {}

    uint32_t hour;  // of the day, UTC
};

// The handle of one registered handler; the value-initialised handle names none.
struct EventHandlerId
{
    uint32_t event_id = 0;
    uint64_t serial = 0;

    bool operator==(const EventHandlerId&) const = default;
};

using EventHandler = std::function<void(const Event&)>;

class IEventListener
{
public:
    virtual void OnEvent(const std::shared_ptr<Event>& event) = 0;
    virtual ~IEventListener() = default;
};

class IEventSender
{
public:
    // Returns once every handler of the event has run.
    virtual void FireSyncEvent(const std::shared_ptr<Event>& event) = 0;
    // Queues the event and returns at once.
    virtual void FireAsyncEvent(const std::shared_ptr<Event>& event) = 0;

protected:
    ~IEventSender() = default;
};

class IEventSubscribe
{
public:
    virtual EventHandlerId AddEventHandler(uint32_t id, EventHandler&& handler) = 0;
    virtual bool RemoveEventHandler(const EventHandlerId& handlerId) = 0;

protected:
    ~IEventSubscribe() = default;
};

}  // namespace Sync
