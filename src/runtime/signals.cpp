/*
 * Routes POSIX signals to handler objects through one process-wide table, and offers helpers for
 * signal names and thread signal masks. Registering a handler stores its pointer in the table and
 * installs a common entry function with sigaction; when a signal arrives, that entry looks the
 * handler up by number and calls its HandleSignal. SignalHandlerStub either runs its callback
 * right there or leaves the number in an atomic for its polling thread. signals_cpp_startup has to
 * run before handlers register, because without a table registration does nothing.
 */
#include "runtime/signals.h"

#include "common/debug_log.h"
#include "common/text/text_convert.h"
#include "common/threads/thread.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unistd.h>

namespace os {

std::atomic<SignalHandlerCollection*> sighancol{nullptr};

namespace {

// Accepts 1 to 64. The array has kMaxSignal + 1 entries so that a signal number is its own index;
// entry 0 stays unused.
bool InTable(int signal)
{
    return signal > 0 && signal <= SignalHandlerCollection::kMaxSignal;
}

std::string SignalLabel(int signal)
{
    char buffer[64];
    return GetSignalName(signal, buffer, sizeof buffer);
}

void LogWithBacktrace(const std::wstring& text)
{
    Environment environment;
    if (auto log = environment->DebugLog())
        log->LogBacktrace(text);
}

// Sleeps ms milliseconds, resuming after interruptions.
void SleepFully(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time still to go back into left,
    // so an interrupted sleep goes on instead of starting over.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Changes the mask of the calling thread only; threads it creates afterwards inherit the result.
// how is SIG_BLOCK or SIG_UNBLOCK.
void BlockUnblockListOfSignals(const int* signals, size_t count, int how)
{
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (signals[i] == kSignalUnused)
            continue;
        sigaddset(&set, signals[i]);
        any = true;
    }
    if (!any)
        return;
    // pthread_sigmask returns the error number instead of setting errno, which is why rc itself
    // goes into the error text.
    const int rc = pthread_sigmask(how, &set, nullptr);
    if (rc != 0) {
        ErrInfo error("BlockUnblockListOfSignals", __FILE__, __LINE__);
        error.ApiError(static_cast<uint32_t>(rc),
                       L"BlockUnblockListOfSignals(): cannot set thread signal mask");
        LogWithBacktrace(error.GetErrorText());
    }
}

}  // namespace

// ---- table ----

SignalHandler* SignalHandlerCollection::Register(SignalHandler* handler, int signal)
{
    if (signal == kSignalUnused || !InTable(signal))
        return nullptr;
    std::lock_guard lock(_mutex);
    SignalHandler* previous = _handlers[signal].load();
    if (previous) {
        if (handler) {
            // The common entry is already installed for this signal, so replacing the pointer is
            // enough.
            _handlers[signal] = handler;
        } else {
            _handlers[signal] = nullptr;
            set_signal_handler(signal, nullptr);
        }
        return previous;
    }
    if (!handler)
        return nullptr;
    // The pointer goes in before the action: a signal delivered right after sigaction must already
    // find its handler.
    _handlers[signal] = handler;
    set_signal_handler(signal, &SignalHandlerCollection::common_signal_handler_entry);
    return nullptr;
}

// Removes the entry only while it still belongs to this handler, so a handler that has been
// replaced cannot take out its successor. In that case, as for a signal outside the table, a log
// record with a backtrace is written once the lock is released.
void SignalHandlerCollection::Unregister(SignalHandler* handler, int signal)
{
    {
        std::lock_guard lock(_mutex);
        if (InTable(signal) && handler && _handlers[signal].load() == handler) {
            _handlers[signal] = nullptr;
            set_signal_handler(signal, nullptr);
            return;
        }
    }
    Environment environment;
    if (auto log = environment->DebugLog()) {
        const std::string text =
            "SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = " +
            SignalLabel(signal);
        log->LogBacktrace(text.c_str());
    }
}

// Frees every signal the handler still holds. Unlike the overload for one signal, it logs nothing
// when there are none.
void SignalHandlerCollection::Unregister(SignalHandler* handler)
{
    std::lock_guard lock(_mutex);
    for (int signal = 1; signal <= kMaxSignal; ++signal) {
        if (handler && _handlers[signal].load() == handler) {
            _handlers[signal] = nullptr;
            set_signal_handler(signal, nullptr);
        }
    }
}

bool SignalHandlerCollection::lookup_and_call_handler(int signal)
{
    if (!InTable(signal))
        return false;
    // Runs in signal context, so it reads the entry without the mutex: the interrupted thread
    // might be holding it.
    SignalHandler* handler = _handlers[signal].load();
    if (!handler)
        return false;
    handler->HandleSignal(signal);
    return true;
}

void SignalHandlerCollection::common_signal_handler_entry(int signal)
{
    // The signal may interrupt code between a failed call and its look at errno, so the handler's
    // own calls must not change the value.
    const int savedErrno = errno;
    if (SignalHandlerCollection* table = sighancol.load())
        table->lookup_and_call_handler(signal);
    errno = savedErrno;
}

void SignalHandlerCollection::set_signal_handler(int signal, void (*action)(int))
{
    ErrInfo error = _set_signal_handler_(signal, action);
    if (!error.IsOk())
        LogWithBacktrace(error.GetErrorText());
}

ErrInfo SignalHandlerCollection::_set_signal_handler_(int signal, void (*action)(int))
{
    ErrInfo error("_set_signal_handler_", __FILE__, __LINE__);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = action ? action : SIG_DFL;
    // Blocks the other signals on this thread while the handler runs, so handlers do not nest
    // there.
    sigfillset(&sa.sa_mask);
    // Without SA_RESTART a blocking call interrupted by the handler can fail with EINTR, as
    // SleepFully expects.
    sa.sa_flags = 0;
    if (sigaction(signal, &sa, nullptr) != 0) {
        error.ApiLastError(
            "SignalHandlerCollection::set_signal_handler(): sigaction() error - handler not set; signal = " +
            SignalLabel(signal));
    }
    return error;
}

namespace impl {

void signals_cpp_startup()
{
    SignalHandlerCollection* table = nullptr;
    try {
        table = new SignalHandlerCollection();
    } catch (const std::bad_alloc&) {
        std::abort();  // no signal can be handled without the table
    }
    // Publishes the new table first and then deletes the one it replaces, if any.
    delete sighancol.exchange(table);
}

void signals_cpp_cleanup()
{
    // The installed actions stay as they are; a later signal reaches the common entry, finds a
    // null table and is ignored.
    delete sighancol.exchange(nullptr);
}

}  // namespace impl

// ---- handler objects ----

SignalHandler::~SignalHandler() = default;

SignalHandler* SignalHandler::Register(int signal)
{
    SignalHandlerCollection* table = sighancol.load();
    if (!table || signal == kSignalUnused)
        return nullptr;
    return table->Register(this, signal);
}

void SignalHandler::Register(const int* signals, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        Register(signals[i]);
}

void SignalHandler::Unregister(int signal)
{
    if (SignalHandlerCollection* table = sighancol.load())
        table->Unregister(this, signal);
}

void SignalHandler::Unregister()
{
    if (SignalHandlerCollection* table = sighancol.load())
        table->Unregister(this);
}

void SignalHandler::HandleSignal(int) {}

SignalHandlerStub::SignalHandlerStub(const std::vector<int>& signals, uint32_t checkExitPeriodMs,
                                     std::function<void(int)> callback)
    : _checkExitPeriod(checkExitPeriodMs), _callback(std::move(callback)), _signals(signals)
{
    // Registration comes before the thread starts. A signal arriving in between waits in
    // _pendingSignal and is picked up in the thread's first round.
    Register(_signals.data(), _signals.size());
    if (_checkExitPeriod > 0)
        _StartThread();
}

SignalHandlerStub::~SignalHandlerStub()
{
    // Signals are unregistered before the thread is stopped, so that new ones no longer reach this
    // object while it shuts down.
    for (int signal : _signals) {
        if (signal != kSignalUnused)
            Unregister(signal);
    }
    _StopThread();
}

void SignalHandlerStub::HandleSignal(int signal)
{
    // With period 0 the callback runs in signal context and is limited to what is allowed there.
    // Otherwise only a lock-free store happens here, and the callback runs on an ordinary thread.
    if (_checkExitPeriod == 0) {
        if (_callback)
            _callback(signal);
        return;
    }
    _pendingSignal.store(signal);
}

void SignalHandlerStub::_StartThread()
{
    if (_threadStarted.load())
        return;
    _stopRequest = false;
    _threadAlive = true;  // until the thread clears it; a stop right after the start must still wait
    if (pthread_create(&_thread, nullptr, &SignalHandlerStub::_ThreadStub, this) != 0) {
        _threadAlive = false;
        return;
    }
    pthread_setname_np(_thread, "StopSignals");
    _threadStarted = true;
}

void* SignalHandlerStub::_ThreadStub(void* self)
{
    static_cast<SignalHandlerStub*>(self)->_ThreadBody();
    return nullptr;
}

void SignalHandlerStub::_ThreadBody()
{
    _threadAlive = true;
    while (!_stopRequest.load()) {
        // Reading and resetting in one step keeps a signal that arrives during the callback for
        // the next round; a separate store of 0 could wipe it out.
        const int signal = _pendingSignal.exchange(0);
        if (signal != 0 && _callback)
            _callback(signal);
        SleepFully(_checkExitPeriod);
    }
    _threadAlive = false;
}

void SignalHandlerStub::_StopThread()
{
    if (!_threadStarted.load())
        return;
    _stopRequest = true;
    // Checks about ten times per period: 500 ms gives steps of 50 ms, and periods below 10 ms give
    // 1 ms. The thread may be in the middle of its sleep, so a stop can take about one full
    // period.
    const uint32_t step = _checkExitPeriod > 9 ? _checkExitPeriod / 10 : 1;
    while (_threadAlive.load())
        SleepFully(step);
    pthread_join(_thread, nullptr);
    _stopRequest = false;
    _threadStarted = false;
}

// ---- names ----

const char* GetSignalName(int signal)
{
    // Indexed by signal number in the common Linux numbering, e.g. kNames[15] is "SIGTERM". Entry
    // 0 is null and lies outside the range checked below.
    static constexpr const char* kNames[] = {
        nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
    };
    if (signal == kSignalUnused)
        return "SIGUNUSED";
    if (signal >= 1 && signal <= 31)
        return kNames[signal];
    return "*UNKNOWN*";
}

// Cuts the text to size, terminator included. A null buffer or a size of 0 writes nothing, and
// buffer is returned either way.
char* GetSignalName(int signal, char* buffer, size_t size)
{
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%d(%s)", signal, GetSignalName(signal));
    return buffer;
}

// ---- masks ----

void BlockSignals(const int* signals, size_t count)
{
    BlockUnblockListOfSignals(signals, count, SIG_BLOCK);
}

void UnblockSignals(const int* signals, size_t count)
{
    BlockUnblockListOfSignals(signals, count, SIG_UNBLOCK);
}

void BlockSignal(int signal)
{
    BlockSignals(&signal, 1);
}

void UnblockSignal(int signal)
{
    UnblockSignals(&signal, 1);
}

void BlockAllSignals()
{
    // Leaves out SIGKILL and SIGSTOP, which cannot be blocked, and SIGILL, SIGTRAP, SIGBUS,
    // SIGFPE, SIGSEGV and SIGSYS, which usually report a fault in the running thread itself.
    static constexpr int kAll[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGABRT,  SIGUSR1, SIGUSR2, SIGPIPE,
                                   SIGALRM, 16,      SIGCHLD,   SIGCONT, SIGTSTP,  SIGTTIN, SIGTTOU, SIGURG,
                                   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};
    BlockSignals(kAll, std::size(kAll));
}

void UnblockQuitSignals()
{
    static constexpr int kQuit[] = {SIGINT, SIGQUIT, SIGTERM};
    UnblockSignals(kQuit, std::size(kQuit));
}

void WriteLogSignalMask()
{
    sigset_t set;
    sigemptyset(&set);
    // With a null new set the first argument has no effect and the call only reads the current
    // mask.
    const int rc = pthread_sigmask(SIG_BLOCK, nullptr, &set);
    if (rc != 0) {
        ErrInfo error("WriteLogSignalMask", __FILE__, __LINE__);
        error.ApiError(static_cast<uint32_t>(rc),
                       L"pthread_sigmask() returned error in WriteLogSignalMask()");
        LogWithBacktrace(error.GetErrorText());
        return;
    }
    std::string text = "blocked signals:";
    bool any = false;
    for (int signal = 1; signal <= 31; ++signal) {
        if (sigismember(&set, signal) != 1)
            continue;
        // With SIGINT and SIGTERM blocked the text becomes "blocked signals: SIGINT, SIGTERM ";
        // with nothing blocked it is "blocked signals: none."
        text += any ? ", " : " ";
        text += GetSignalName(signal);
        any = true;
    }
    text += any ? " " : " none.";
    Environment environment;
    if (auto log = environment->DebugLog())
        log->LogRecord(std::string_view(text), 0);
}

// Addresses the process, so any thread that does not block the signal may receive it. Returns 0,
// or -1 with errno set.
int SendSignalToSelf(unsigned signal)
{
    return kill(getpid(), static_cast<int>(signal));
}

}  // namespace os
