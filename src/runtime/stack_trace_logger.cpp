/*
 * Records why and where the process is dying. Init installs on_exit_action for the trace signals;
 * when one arrives, the action logs the signal's details and a backtrace, then aborts. Output goes
 * to the log published with SetCrashLog, or to the environment's log while none is published. The
 * same backtrace can also be requested in normal running through StackTraceLogger.
 */
#include "runtime/stack_trace_logger.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/thread.h"
#include "runtime/signals.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sstream>
#include <unistd.h>

namespace {

std::atomic<IDebugLog*> crash_log{nullptr};

void WriteDirect(IDebugLog* log, const std::string& text)
{
    log->LogRecordDirect(text.data(), text.size());
}

}  // namespace

std::string ProcessDumper_LINUX::Backtrace()
{
    constexpr int kMaxFrames = 128;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // Asking for the symbols makes the unwinder's libraries resident before they are needed.
    std::free(backtrace_symbols(frames, count));
    // Frame 0 is this function itself, so a single frame leaves nothing to report.
    if (count < 2)
        return {};
    std::string out;
    char line[1024];
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            // Demangling fails for plain C names, which are then printed as they are.
            const char* name = status == 0 && demangled ? demangled : info.dli_sname;
            // An address of 0x401050 in a symbol starting at 0x401000 prints "+ 80".
            const auto offset =
                static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr);
            std::snprintf(line, sizeof line, "%-3d %*p %s + %zd\n", i, 18, frames[i], name, offset);
            std::free(demangled);
        } else if (dladdr(frames[i], &info) != 0 && info.dli_fname) {
            // A frame of a known module without a symbol: name the module and the offset into it.
            const auto offset =
                static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_fbase);
            std::snprintf(line, sizeof line, "%-3d %*p %s + %zd\n", i, 18, frames[i], info.dli_fname, offset);
        } else {
            std::snprintf(line, sizeof line, "%-3d %*p \n", i, 18, frames[i]);
        }
        out += line;
    }
    // A full array means that deeper frames may have been dropped.
    if (count == kMaxFrames)
        out += "[truncated]\n";
    return out;
}

std::shared_ptr<IStackTraceLogger> IStackTraceLogger::Create()
{
    return std::make_shared<StackTraceLogger>();
}

// Keeps the bare pointer without owning it: the log must stay alive until another one or null is
// set.
void StackTraceLogger::SetCrashLog(IDebugLog* log)
{
    crash_log.store(log);
}

void StackTraceLogger::Backtrace()
{
    IDebugLog* log = crash_log.load();
    if (log) {
        WriteDirect(log, _dumper.Backtrace());
        return;
    }
    Environment environment;
    if (auto shared = environment->DebugLog())
        WriteDirect(shared.get(), _dumper.Backtrace());
}

void StackTraceLogger::Init()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &on_exit_action;
    // SA_SIGINFO makes the kernel pass the siginfo_t from which on_exit_action takes the sender's
    // PID and UID.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // Actions are process-wide: for a signal also registered in the table of signals.cpp, the
    // later installation wins.
    for (int signal : TraceSignals)
        sigaction(signal, &sa, nullptr);
    for (int signal : IgnoreSignals)
        std::signal(signal, SIG_IGN);
}

void unsubscribe()
{
    for (int signal : TraceSignals)
        std::signal(signal, SIG_IGN);
}

void on_exit_action(int signal, siginfo_t* info, void*)
{
    std::ostringstream text;
    text << "Have been received terminating SIGNAL:" << os::GetSignalName(signal) << ", PID:" << info->si_pid
         << ", SELF PID:" << getpid() << ", UID:" << static_cast<unsigned>(info->si_uid)
         << ", ERROR:" << info->si_errno << ", CODE:" << info->si_code << ", on thread:" << std::hex
         << os::MyThread::GetCurId();
    // The published log needs no lock; the environment path is the fallback before it is published.
    if (IDebugLog* log = crash_log.load()) {
        // The signal line is written before unwinding starts, so it does not depend on the
        // backtrace succeeding.
        WriteDirect(log, text.str());
        ProcessDumper_LINUX dumper;
        WriteDirect(log, dumper.Backtrace());
    } else {
        Environment environment;
        if (auto shared = environment->DebugLog())
            WriteDirect(shared.get(), text.str());
        if (auto logger = environment->StackTraceLogger())
            logger->Backtrace();
    }
    // Further trace signals are ignored from here on, so they do not start a second report. abort
    // still ends the process, even where SIGABRT is ignored.
    unsubscribe();
    std::abort();
}
