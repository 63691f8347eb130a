// src/common/threads/win32_event.h
#pragma once

#include <climits>

// Manual-reset and auto-reset events with millisecond time-outs, and the Win32-style functions over
// them that older code is written against. Results are POSIX numbers: 0 when signalled, ETIMEDOUT on
// time-out, EINVAL for a null handle. Waits run on the monotonic clock. Destroying an event while a thread
// waits on it is not allowed.
namespace neosmart {

struct neosmart_event_t_;
using neosmart_event_t = neosmart_event_t_*;

// A time-out of this value waits without limit.
constexpr unsigned long WaitInfinite = ULONG_MAX;

neosmart_event_t CreateEvent(bool manualReset = false, bool initialState = false);
int DestroyEvent(neosmart_event_t event);
int WaitForEvent(neosmart_event_t event, unsigned long milliseconds = WaitInfinite);
// The same with the event's mutex already held.
int UnlockedWaitForEvent(neosmart_event_t event, unsigned long milliseconds);
int SetEvent(neosmart_event_t event);
int ResetEvent(neosmart_event_t event);

}  // namespace neosmart

void* CreateEvent(void* attributes, int manualReset, int initialState, const void* name);
int SetEvent(void* handle);
int ResetEvent(void* handle);
int WaitForSingleObject(void* handle, unsigned long milliseconds);
int CloseHandle(void* handle);
