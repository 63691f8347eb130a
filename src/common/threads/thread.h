// src/common/threads/thread.h
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace os {

// Scheduling class of a thread; any other value counts as ordinary.
enum DispatchClass : int
{
    DispatchOther = 0,  // SCHED_OTHER
    DispatchRR = 1,     // SCHED_RR
    DispatchFIFO = 2,   // SCHED_FIFO
};

// Stored with a thread only; it has no effect on this platform.
enum ThreadPriority : int
{
    ThreadPriorityDefault = 3,
};

// A restartable thread whose subclass supplies the body. The body polls IsStopRequested() and returns
// when it is set. Starting and stopping wait by polling with sleeps of the caller's interval.
// A subclass whose body uses its own members must call StopThread() in its own destructor: the base
// destructor runs after those members are gone.
class MyThread
{
public:
    MyThread() = default;
    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;
    virtual ~MyThread();

    // Starts a new run; with ms 0 an active run counts as started, otherwise the call waits for it to end.
    bool StartThread(unsigned ms);
    // Requests a stop and waits, polling every ms milliseconds, until the body has returned.
    void StopThread(unsigned ms);

    void SetPriority(ThreadPriority priority) { _priority = priority; }
    void SetDispatch(DispatchClass dispatch) { _dispatch = dispatch; }
    void SetDetached(bool detached) { _detached = detached; }
    void SetStartRejectMode() { _startReject = true; }
    // Name shown by the system for the next runs (at most 15 characters are kept).
    void SetThreadName(std::string name) { _name = std::move(name); }

    bool IsStopRequested() const { return _stopRequest.load(std::memory_order_acquire); }
    bool IsRunning() const { return _running.load(std::memory_order_acquire); }
    bool IsStarting() const { return _starting.load(std::memory_order_acquire); }
    // The last run's result; read them after the run has ended.
    std::uint32_t ExitCode() const { return _exitCode.load(std::memory_order_acquire); }
    bool ExceptionCaught() const { return _exceptionCaught.load(std::memory_order_acquire); }
    std::string ExceptionText() const { return _exceptionText; }

    static bool Sleep(unsigned long ms);
    // Kernel id of the calling thread.
    static std::uint32_t GetCurId();
    // Switches the calling thread to the class at its highest priority plus offset (clamped to the
    // policy's range). Returns 0 or the system error code; on failure the thread stays at the ordinary
    // policy and the caller decides whether to log.
    static std::int64_t MakeCurrentThreadRealtime(DispatchClass dispatch, int offset);
    static std::int64_t MakeCurrentProcessRealtime(DispatchClass) { return 0; }
    // The priority MakeCurrentThreadRealtime asks for in a policy ranging from min to max.
    static int RealtimePriority(int min, int max, int offset);

protected:
    virtual int ThreadBody() = 0;

    bool _DoStartThread();
    static void* _ThreadBodyStab(void* self);
    void _ThreadBodyWrapper();
    void _DoCloseHandle();
    void _DoSetThreadPriority() {}
    static int _NativePriority(ThreadPriority) { return 0; }
    static int _NativeClass(DispatchClass dispatch);
    // The destructor's steps; subclasses call it first in their own destructor.
    void _StopForDestruction();

private:
    void _WaitIdle(unsigned ms) const;

    pthread_t _handle{};
    bool _hasHandle = false;
    ThreadPriority _priority = ThreadPriorityDefault;
    DispatchClass _dispatch = DispatchOther;
    bool _detached = false;
    std::atomic<bool> _starting{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopRequest{false};
    std::atomic<bool> _startReject{false};
    std::atomic<bool> _exceptionCaught{false};
    std::atomic<std::uint32_t> _exitCode{0};
    std::string _exceptionText;
    std::string _name;
};

// A thread whose body is a function.
class MyThreadCb : public MyThread
{
public:
    explicit MyThreadCb(std::function<int()> body) : _body(std::move(body)) {}
    ~MyThreadCb() override;

protected:
    int ThreadBody() override { return _body(); }

private:
    std::function<int()> _body;
};

// Inside a catch handler: what the current exception says, or "Unrecognized exception".
std::string CurrentExceptionText();
// Inside a catch handler: writes the prefix and the exception's text to the process log, if there is one.
void LogCurrentException(const std::wstring& prefix) noexcept;

// Runs one-off jobs, each on its own detached thread at the ordinary policy.
class CThreadPool
{
public:
    // Heap record of a member-function job; ThreadProc deletes it.
    template <class T> struct Job
    {
        void (T::*method)();
        T* object;
    };

    static bool _DoQueueUserWorkItem(void* (*function)(void*), void* argument);

    template <class T> static void* ThreadProc(void* argument)
    {
        const std::unique_ptr<Job<T>> job(static_cast<Job<T>*>(argument));
        // Nothing may leave a detached thread: it would end the process.
        try {
            (job->object->*job->method)();
        } catch (...) {
            LogCurrentException(L"CThreadPool: exception in a job: ");
        }
        return nullptr;
    }
};

}  // namespace os
