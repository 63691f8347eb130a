// src/core/event_queue.cpp
#include "core/event_queue.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace Sync {

namespace {

// Writes one record at level 0 for an exception caught during delivery or in the thread-started
// callback. That callback has no event to name, so it passes null, which is written as "(none)".
// Without a debug log the failure leaves no trace.
void LogListenerFailure(const std::shared_ptr<Event>& event, const char* what)
{
    const auto log = Environment()->DebugLog();
    if (!log) {
        return;
    }
    std::wstring record = L"EventQueue: listener failed on event ";
    record += event ? std::to_wstring(event->id) : std::wstring(L"(none)");
    record += L": ";
    record += text::UTF8_UTF16(what);
    log->LogRecord(std::move(record), 0);
}

}  // namespace

EventQueue::~EventQueue()
{
    // Joins a running worker: destroying a std::thread that is still joinable would end the
    // process.
    Stop(false);
}

void EventQueue::OnEvent(const std::shared_ptr<Event>& event)
{
    _fifo.PushFront(event);
    // The FIFO's mutex orders this against the worker's emptiness test: either that test sees this
    // event, or the worker's store of the flag happened before our push and we see it asleep. A busy
    // worker costs its producers no second lock.
    if (_workerSleeping.load(std::memory_order_relaxed)) {
        // Taking the lock waits out a worker between its test and its wait.
        {
            std::lock_guard lock(_waitMutex);
        }
        _wake.notify_one();
    }
}

ErrInfo EventQueue::Start()
{
    ErrInfo result("Start", __FILE__, __LINE__);
    std::lock_guard control(_controlMutex);
    // Undoes an earlier Stop(true), which left the FIFO refusing events.
    _fifo.Open();
    if (_running.load()) {
        return result.StrError(L"EventQueue already started");
    }
    // The worker gets its own copy, so a later SetThreadStartedCallback affects only the next
    // start.
    std::function<void()> started;
    {
        std::lock_guard lock(_waitMutex);
        started = _threadStartedCallback;
    }
    _running.store(true);
    _thread = std::thread(&EventQueue::_QueueWorker, this, std::move(started));
    // The worker stores the same id itself. Storing it here too makes GetQueueThreadId right as
    // soon as Start returns, even if the worker has not been scheduled yet.
    _threadId.store(_thread.get_id(), std::memory_order_release);
    return result;
}

ErrInfo EventQueue::Stop(bool close)
{
    ErrInfo result("Stop", __FILE__, __LINE__);
    std::lock_guard control(_controlMutex);
    if (!_running.load()) {
        return result;
    }
    if (std::this_thread::get_id() == _threadId.load()) {
        // Joining itself would never return.
        return result.StrError(L"EventQueue can not be stopped from its own thread");
    }
    {
        std::lock_guard lock(_waitMutex);
        // Changed under the wait lock so that it cannot fall between the worker's test of its
        // predicate and its sleep. The notification would then be lost and, with no timeout set,
        // the join below would not return.
        _running.store(false);
    }
    _wake.notify_all();
    // Waits for the pass in progress, which delivers until the FIFO is empty before it looks at
    // _running again.
    _thread.join();
    _threadId.store(std::thread::id(), std::memory_order_release);
    if (close) {
        _fifo.Close();
    } else {
        _fifo.Clear();
    }
    return result;
}

void EventQueue::SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event)
{
    {
        std::lock_guard lock(_waitMutex);
        _timeoutMs = ms;
        _timeoutEvent = event;
        // Satisfies the predicate of a sleeping worker, which then starts a fresh wait with the
        // new values.
        _timeoutChanged = true;
    }
    _wake.notify_one();
}

ErrInfo EventQueue::AddListener(IEventListener* listener)
{
    std::lock_guard lock(_listenersMutex);
    // Duplicates are accepted: a listener added twice is called twice per event and needs two
    // DelListener calls.
    _listeners.push_back(listener);
    return ErrInfo("AddListener", __FILE__, __LINE__);
}

ErrInfo EventQueue::DelListener(IEventListener* listener)
{
    ErrInfo result("DelListener", __FILE__, __LINE__);
    // A delivery in progress holds this lock, so the removal waits for it and the erased entry is
    // not called afterwards.
    std::lock_guard lock(_listenersMutex);
    const auto found = std::find(_listeners.begin(), _listeners.end(), listener);
    if (found == _listeners.end()) {
        return result.StrError(L"Can`t find listener for delete");
    }
    _listeners.erase(found);
    return result;
}

void EventQueue::SetThreadStartedCallback(std::function<void()> callback)
{
    std::lock_guard lock(_waitMutex);
    _threadStartedCallback = std::move(callback);
}

// Bypasses the FIFO, so this event can overtake queued ones. It waits for a delivery the worker
// has under way, because both go through the listeners lock.
void EventQueue::CallListeners(std::shared_ptr<Event>& event)
{
    _Deliver(event);
}

void EventQueue::_Deliver(const std::shared_ptr<Event>& event)
{
    std::lock_guard lock(_listenersMutex);
    for (IEventListener* listener : _listeners) {
        // Caught inside the loop, so that the listeners after a throwing one still get the event.
        try {
            listener->OnEvent(event);
        } catch (const std::exception& e) {
            LogListenerFailure(event, e.what());
        } catch (...) {
            LogListenerFailure(event, "unknown exception");
        }
    }
}

void EventQueue::_QueueWorker(std::function<void()> started)
{
    pthread_setname_np(pthread_self(), "EventQueue");
    _threadId.store(std::this_thread::get_id(), std::memory_order_release);
    _workerActive.store(true);
    if (started) {
        try {
            started();
        } catch (const std::exception& e) {
            LogListenerFailure(nullptr, e.what());
        }
    }
    while (_running.load(std::memory_order_acquire)) {
        std::shared_ptr<Event> timeoutEvent;
        bool timedOut = false;
        {
            std::unique_lock lock(_waitMutex);
            // No change made during the last delivery is lost by this: the timeout values are read
            // below under the same lock.
            _timeoutChanged = false;
            _workerSleeping.store(true, std::memory_order_relaxed);
            const auto ready = [&] { return !_running.load() || _timeoutChanged || !_fifo.Empty(); };
            if (_timeoutMs == 0) {
                _wake.wait(lock, ready);
            } else {
                // Counted from the start of this wait, so an event restarts it: with 500 ms, an
                // event at 300 ms that is delivered at once moves the timeout to about 800 ms.
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeoutMs);
                if (!_wake.wait_until(lock, deadline, ready)) {
                    timedOut = true;
                    timeoutEvent = _timeoutEvent;
                }
            }
            _workerSleeping.store(false, std::memory_order_relaxed);
        }
        // Delivered after the wait lock is released, because a listener may call SetTimeout, which
        // takes that lock.
        if (timedOut) {
            _Deliver(timeoutEvent);
        }
        // A pass drains everything, events pushed meanwhile included.
        std::shared_ptr<Event> event;
        while (_fifo.TryPopBack(event)) {
            if (event) {
                _Deliver(event);
            }
            event.reset();
        }
    }
    _workerActive.store(false);
}

std::unique_ptr<IEventQueue> EventQueueFactory::CreateEventQueue()
{
    return std::make_unique<EventQueue>();
}

}  // namespace Sync
