/*
 * Runs a subclass's body on a POSIX thread and lets the owner start, stop and restart it. Control
 * passes from StartThread through _DoStartThread and a static entry into _ThreadBodyWrapper, which
 * records the exit code or the exception. Owner and thread share atomic flags: _starting and
 * _running describe the run, _stopRequest asks the body to return. The rest is helpers for
 * sleeping, realtime scheduling, exception logging and detached jobs.
 */
#include "common/threads/thread.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

namespace os {

MyThread::~MyThread()
{
    _StopForDestruction();
}

void MyThread::_StopForDestruction()
{
    // Set first and not cleared afterwards, so a later StartThread returns false. A second call,
    // from the base destructor, finds no handle left to join.
    _startReject = true;
    _stopRequest = true;
    _WaitIdle(1);
    _DoCloseHandle();
    _stopRequest = false;
}

void MyThread::_WaitIdle(unsigned ms) const
{
    // _starting is read first: the new thread raises _running before it lowers _starting, so the
    // opposite order could see both down in the middle of a start.
    while (_starting.load(std::memory_order_acquire) || _running.load(std::memory_order_acquire)) {
        Sleep(ms);
    }
}

bool MyThread::StartThread(unsigned ms)
{
    if (_startReject) {
        return false;
    }
    if (_starting || _running || _stopRequest) {
        if (ms == 0) {
            return true;
        }
        while (_starting || _running || _stopRequest) {
            Sleep(ms);
        }
    }
    // Joins the finished run, whose handle the new one overwrites.
    _DoCloseHandle();
    // Raised before the thread exists, because the thread itself lowers it; set later, it could
    // stay up for ever.
    _starting = true;
    return _DoStartThread();
}

void MyThread::StopThread(unsigned ms)
{
    _stopRequest = true;
    _WaitIdle(ms);
    _DoCloseHandle();
    _stopRequest = false;
}

bool MyThread::_DoStartThread()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        _starting = false;
        return false;
    }
    pthread_attr_setdetachstate(&attr, _detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // Scheduling stays inherited; a realtime class takes effect through MakeCurrentThreadRealtime.
    pthread_attr_setschedpolicy(&attr, _NativeClass(_dispatch));
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, &MyThread::_ThreadBodyStab, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        _starting = false;
        return false;
    }
    _handle = handle;
    // A detached thread must not be joined, so no handle is kept for it.
    _hasHandle = !_detached;
    return true;
}

void* MyThread::_ThreadBodyStab(void* self)
{
    static_cast<MyThread*>(self)->_ThreadBodyWrapper();
    return nullptr;
}

void MyThread::_ThreadBodyWrapper()
{
    if (!_name.empty()) {
        // Linux refuses names over 15 bytes instead of cutting them.
        pthread_setname_np(pthread_self(), _name.substr(0, 15).c_str());
    }
    _exceptionCaught = false;
    _exceptionText.clear();
    _running.store(true, std::memory_order_release);
    _starting.store(false, std::memory_order_release);
    try {
        // A body that throws leaves the exit code of the earlier run in place.
        _exitCode = static_cast<std::uint32_t>(ThreadBody());
    } catch (...) {
        _exceptionText = CurrentExceptionText();
        _exceptionCaught = true;
    }
    // The last touch of the object: the owner may destroy it once this is seen.
    _running.store(false, std::memory_order_release);
}

void MyThread::_DoCloseHandle()
{
    if (_hasHandle) {
        pthread_join(_handle, nullptr);
        _hasHandle = false;
    }
}

int MyThread::_NativeClass(DispatchClass dispatch)
{
    switch (dispatch) {
    case DispatchRR:
        return SCHED_RR;
    case DispatchFIFO:
        return SCHED_FIFO;
    default:
        return SCHED_OTHER;
    }
}

bool MyThread::Sleep(unsigned long ms)
{
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // An interrupted nanosleep writes the time left into rest, so the loop sleeps only the
    // remainder.
    while (nanosleep(&rest, &rest) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::uint32_t MyThread::GetCurId()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

int MyThread::RealtimePriority(int min, int max, int offset)
{
    // With a range of 1 to 99, offset -9 gives 90, offset 5 gives 99 and offset -200 gives 1.
    const long wanted = static_cast<long>(max) + offset;
    if (wanted > max) {
        return max;
    }
    return wanted < min ? min : static_cast<int>(wanted);
}

std::int64_t MyThread::MakeCurrentThreadRealtime(DispatchClass dispatch, int offset)
{
    const int policy = _NativeClass(dispatch);
    sched_param param{};
    param.sched_priority =
        RealtimePriority(sched_get_priority_min(policy), sched_get_priority_max(policy), offset);
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc == 0) {
        return 0;
    }
    pthread_setschedprio(pthread_self(), sched_get_priority_max(SCHED_OTHER));
    return rc;
}

MyThreadCb::~MyThreadCb()
{
    // The body calls _body: stop before the function is destroyed.
    _StopForDestruction();
}

std::string CurrentExceptionText()
{
    try {
        // Rethrows the exception being handled to find its type; outside a handler this would call
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unrecognized exception";
    }
}

void LogCurrentException(const std::wstring& prefix) noexcept
{
    try {
        std::wstring text = prefix + text::UTF8_UTF16(CurrentExceptionText());
        Environment env;
        if (const auto log = env->DebugLog()) {
            log->LogRecord(std::move(text));
        }
    } catch (...) {
        // No environment or no log: nothing more can be done here.
    }
}

bool CThreadPool::_DoQueueUserWorkItem(void* (*function)(void*), void* argument)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, function, argument);
    pthread_attr_destroy(&attr);
    // On false the function has not run, so the argument is still the caller's to free.
    return rc == 0;
}

}  // namespace os
