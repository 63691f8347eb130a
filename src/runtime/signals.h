#pragma once

#include "common/environment.h"
#include "common/err_info.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace os {

// Stands for "no signal" in signal lists: registration and the block helpers skip it.
constexpr int kSignalUnused = 256;

// A handler object for one or more signals of the process-wide table. Holds the environment for its
// whole life, so the table outlives it.
class SignalHandler
{
public:
    SignalHandler() = default;
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;
    virtual ~SignalHandler();

    // Returns the handler that held the signal before, or null.
    virtual SignalHandler* Register(int signal);
    virtual void Register(const int* signals, size_t count);
    virtual void Unregister(int signal);
    virtual void Unregister();
    // Runs inside the signal handler.
    virtual void HandleSignal(int signal);

private:
    Environment _environment;
};

// The process-wide map from signal number to handler object. Entries are atomics read lock-free inside
// signal handlers; changes are serialised by a mutex that the handlers never take.
class SignalHandlerCollection
{
public:
    static constexpr int kMaxSignal = 64;

    SignalHandler* Register(SignalHandler* handler, int signal);
    void Unregister(SignalHandler* handler, int signal);
    void Unregister(SignalHandler* handler);
    bool lookup_and_call_handler(int signal);

    static void common_signal_handler_entry(int signal);
    // action null: the default action.
    static void set_signal_handler(int signal, void (*action)(int));
    static ErrInfo _set_signal_handler_(int signal, void (*action)(int));

private:
    std::mutex _mutex;
    std::array<std::atomic<SignalHandler*>, kMaxSignal + 1> _handlers{};
};

// The process's table; exists between signals_cpp_startup and signals_cpp_cleanup.
extern std::atomic<SignalHandlerCollection*> sighancol;

namespace impl {
void signals_cpp_startup();
void signals_cpp_cleanup();
}  // namespace impl

// Turns stop signals into a stop callback: inside the signal handler with period 0, otherwise on a
// polling thread that delivers the last pending signal once per period.
class SignalHandlerStub : public SignalHandler
{
public:
    SignalHandlerStub(const std::vector<int>& signals, uint32_t checkExitPeriodMs,
                      std::function<void(int)> callback);
    ~SignalHandlerStub() override;

    void HandleSignal(int signal) override;

private:
    void _StartThread();
    void _StopThread();
    static void* _ThreadStub(void* self);
    void _ThreadBody();

    uint32_t _checkExitPeriod;
    std::atomic<int32_t> _pendingSignal{0};
    std::atomic<bool> _threadStarted{false};
    std::atomic<bool> _stopRequest{false};
    std::atomic<bool> _threadAlive{false};
    std::function<void(int)> _callback;
    std::vector<int> _signals;
    pthread_t _thread{};

    static_assert(std::atomic<int32_t>::is_always_lock_free, "signal handlers need lock-free atomics");
};

// "SIGTERM" and the like; "SIGUNUSED" for 256, "*UNKNOWN*" for any other number.
const char* GetSignalName(int signal);
// The number, "(", the name and ")", e.g. "2(SIGINT)", written into buffer.
char* GetSignalName(int signal, char* buffer, size_t size);

void BlockSignals(const int* signals, size_t count);
void UnblockSignals(const int* signals, size_t count);
void BlockSignal(int signal);
void UnblockSignal(int signal);
void BlockAllSignals();
void UnblockQuitSignals();
// Writes the calling thread's blocked signals to the log at level 0.
void WriteLogSignalMask();
int SendSignalToSelf(unsigned signal);

}  // namespace os
