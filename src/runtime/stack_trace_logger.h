#pragma once

#include <csignal>
#include <memory>
#include <string>

class IDebugLog;

// Produces the symbolised call stack of the calling thread.
class IProcessDumper
{
public:
    virtual std::string Backtrace() = 0;
    virtual ~IProcessDumper() = default;
};

class ProcessDumper_LINUX : public IProcessDumper
{
public:
    // One line per frame below the caller ("%-3d %*p %s + %zd"), "[truncated]" after 128 frames.
    std::string Backtrace() override;
};

// The crash logger: on a fatal signal it writes the signal's origin and the faulting thread's stack
// straight into the process log, then aborts.
class IStackTraceLogger
{
public:
    virtual ~IStackTraceLogger() = default;
    virtual void Backtrace() = 0;
    // Installs the crash action for the fatal signals and ignores the disturbing ones.
    virtual void Init() = 0;

    static std::shared_ptr<IStackTraceLogger> Create();
};

class StackTraceLogger : public IStackTraceLogger
{
public:
    void Backtrace() override;
    void Init() override;

    // The log the crash action writes to without taking any lock; the environment publishes its log
    // here once it is built and withdraws it before the log goes.
    static void SetCrashLog(IDebugLog* log);

private:
    ProcessDumper_LINUX _dumper;
};

inline constexpr int TraceSignals[] = {SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE, SIGABRT};
inline constexpr int IgnoreSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGURG, SIGALRM};

void on_exit_action(int signal, siginfo_t* info, void* context);
// Sets the fatal signals to be ignored.
void unsubscribe();
