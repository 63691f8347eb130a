/*
 * Implements events as a flag guarded by a mutex, with a condition variable to sleep on. A wait
 * blocks until the flag is set or its deadline passes, and a successful wait on an auto-reset
 * event clears the flag again before the mutex is released. Setting an event changes the flag
 * under the mutex first and wakes sleepers afterwards. The global functions at the end cast their
 * void handle and forward to the namespace, so a handle has to come from CreateEvent here.
 */
#include "common/threads/win32_event.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <memory>

namespace neosmart {

struct neosmart_event_t_
{
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    // Fixed at creation, which is why SetEvent can read it after releasing the mutex.
    bool autoReset = false;
    // The signal itself, guarded by mutex. It does not count: two sets before a wait release one
    // waiter of an auto-reset event.
    bool state = false;
};

namespace {

timespec DeadlineAfter(unsigned long ms)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // Both parts are below one second, so one carry is enough: 0.7 s plus 1500 ms gives 1200000000
    // ns, stored as 2 s and 200000000 ns. pthread_cond_timedwait rejects a nanosecond field of a
    // full second or more.
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

}  // namespace

neosmart_event_t CreateEvent(bool manualReset, bool initialState)
{
    auto event = std::make_unique<neosmart_event_t_>();
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines on the monotonic clock: a wall-clock step neither stalls nor cuts short a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&event->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&event->mutex, nullptr);
    event->autoReset = !manualReset;
    if (initialState) {
        SetEvent(event.get());
    }
    // The handle is owned by its user until DestroyEvent.
    return event.release();
}

int DestroyEvent(neosmart_event_t event)
{
    if (event == nullptr) {
        return 0;
    }
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return 0;
}

int UnlockedWaitForEvent(neosmart_event_t event, unsigned long milliseconds)
{
    int result = 0;
    if (!event->state) {
        if (milliseconds == 0) {
            return ETIMEDOUT;
        }
        if (milliseconds == WaitInfinite) {
            while (result == 0 && !event->state) {
                result = pthread_cond_wait(&event->cond, &event->mutex);
            }
        } else {
            const timespec deadline = DeadlineAfter(milliseconds);
            // Wake-ups can be spurious, or another waiter may have taken the signal, so the flag
            // is tested again. The deadline is absolute, so repeated rounds do not lengthen the
            // wait.
            while (result == 0 && !event->state) {
                result = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
            }
        }
        // A signal that arrived together with the deadline still counts.
        if (event->state) {
            result = 0;
        }
    }
    if (result == 0 && event->autoReset) {
        event->state = false;
    }
    return result;
}

int WaitForEvent(neosmart_event_t event, unsigned long milliseconds)
{
    if (event == nullptr) {
        return EINVAL;
    }
    // A zero wait only polls: trylock keeps it from blocking, and a mutex held elsewhere counts as
    // not signalled.
    if (milliseconds == 0) {
        const int rc = pthread_mutex_trylock(&event->mutex);
        if (rc == EBUSY) {
            return ETIMEDOUT;
        }
        if (rc != 0) {
            return rc;
        }
    } else {
        pthread_mutex_lock(&event->mutex);
    }
    const int result = UnlockedWaitForEvent(event, milliseconds);
    pthread_mutex_unlock(&event->mutex);
    return result;
}

int SetEvent(neosmart_event_t event)
{
    if (event == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&event->mutex);
    event->state = true;
    pthread_mutex_unlock(&event->mutex);
    // One waiter is enough for auto-reset, as it clears the flag; a manual-reset flag stays set
    // and releases all.
    if (event->autoReset) {
        pthread_cond_signal(&event->cond);
    } else {
        pthread_cond_broadcast(&event->cond);
    }
    return 0;
}

int ResetEvent(neosmart_event_t event)
{
    if (event == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&event->mutex);
    event->state = false;
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

}  // namespace neosmart

void* CreateEvent(void*, int manualReset, int initialState, const void*)
{
    return neosmart::CreateEvent(manualReset != 0, initialState != 0);
}

int SetEvent(void* handle)
{
    return neosmart::SetEvent(static_cast<neosmart::neosmart_event_t>(handle));
}

int ResetEvent(void* handle)
{
    return neosmart::ResetEvent(static_cast<neosmart::neosmart_event_t>(handle));
}

int WaitForSingleObject(void* handle, unsigned long milliseconds)
{
    return neosmart::WaitForEvent(static_cast<neosmart::neosmart_event_t>(handle), milliseconds);
}

int CloseHandle(void* handle)
{
    return neosmart::DestroyEvent(static_cast<neosmart::neosmart_event_t>(handle));
}
