// src/core/event_queue.h
#pragma once

#include "common/err_info.h"
#include "common/threads/concurrent_queue.h"
#include "core/event.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Sync {

// One worker thread that hands queued events, oldest first, to every listener in turn.
class IEventQueue : public IEventListener
{
public:
    // Queues the event from any thread; before Start it waits in the queue, after Stop(true) it is dropped.
    void OnEvent(const std::shared_ptr<Event>& event) override = 0;
    ~IEventQueue() override = default;

    // The worker's id; the default id while no worker runs.
    virtual std::thread::id GetQueueThreadId() const = 0;
    virtual ErrInfo Start() = 0;
    // Ends the worker and discards what is still queued; close also drops later events until Start.
    virtual ErrInfo Stop(bool close) = 0;
    // Delivers event whenever the queue has stayed empty for ms milliseconds (0: never).
    virtual void SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event) = 0;
    // The queue does not own its listeners.
    virtual ErrInfo AddListener(IEventListener* listener) = 0;
    virtual ErrInfo DelListener(IEventListener* listener) = 0;
    // Called first thing on every worker started afterwards.
    virtual void SetThreadStartedCallback(std::function<void()> callback) = 0;
};

// The queue behind IEventQueue. A listener that throws is logged and the worker goes on. Listeners are
// called under a lock: they must not add or remove listeners of the same queue.
class EventQueue final : public IEventQueue
{
public:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    ~EventQueue() override;

    void OnEvent(const std::shared_ptr<Event>& event) override;
    std::thread::id GetQueueThreadId() const override { return _threadId.load(std::memory_order_acquire); }
    ErrInfo Start() override;
    ErrInfo Stop(bool close) override;
    void SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event) override;
    ErrInfo AddListener(IEventListener* listener) override;
    ErrInfo DelListener(IEventListener* listener) override;
    void SetThreadStartedCallback(std::function<void()> callback) override;

    // Delivers the event to every listener at once, on the calling thread.
    void CallListeners(std::shared_ptr<Event>& event);

private:
    void _QueueWorker(std::function<void()> started);
    void _Deliver(const std::shared_ptr<Event>& event);

    std::atomic<bool> _running{false};
    std::atomic<bool> _workerActive{false};
    std::mutex _controlMutex;  // one Start or Stop at a time
    std::thread _thread;
    std::atomic<std::thread::id> _threadId{};

    // The worker decides to sleep under this lock; producers take it only to wake a sleeping worker.
    std::mutex _waitMutex;
    std::atomic<bool> _workerSleeping{false};
    std::condition_variable _wake;
    ConcurrentQueue<std::shared_ptr<Event>> _fifo;
    uint32_t _timeoutMs = 0;
    std::shared_ptr<Event> _timeoutEvent;
    bool _timeoutChanged = false;
    std::function<void()> _threadStartedCallback;

    std::mutex _listenersMutex;
    std::vector<IEventListener*> _listeners;
};

struct EventQueueFactory
{
    // A stopped queue with an open, empty FIFO, no listener and no timeout.
    static std::unique_ptr<IEventQueue> CreateEventQueue();
};

}  // namespace Sync
