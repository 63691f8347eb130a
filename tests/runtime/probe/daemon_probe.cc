// A small service built on the daemon wrapper, driven by the runtime tests in a child process.
// The first extra argument picks the body:
//   wait-stop   print "BODY READY" and run until a stop signal arrives
//   fail        return false at once
//   args        print "ARGS:" and the extra arguments joined by "|", return true
//   crash       write through a null pointer on a worker thread
//   fds PATH    write the targets of descriptors 0, 1 and 2 to PATH (a FIFO), return true
//   pipe        raise SIGPIPE and SIGWINCH, print "SURVIVED", return true
// With QUILLON_PROBE_DIR set (process mode only) that folder is the working path, so the log settings
// and files live there.
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/thread.h"
#include "runtime/daemonizer.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_running{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Waits until the process log has handled a record, so its file is open.
void WaitForLogFile()
{
    Environment environment;
    auto log = environment->DebugLog();
    std::promise<void> seen;
    std::atomic<bool> done{false};
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        if (item.text == L"probe: log is open" && !done.exchange(true))
            seen.set_value();
    });
    const uint64_t id = log->AddCallbackSniffer(&sniffer);
    log->LogRecord(L"probe: log is open");
    seen.get_future().wait();
    log->RemoveCallbackSniffer(id);
}

__attribute__((no_sanitize("undefined"), noinline)) void WriteThroughNull()
{
    static volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

bool Crash()
{
    WaitForLogFile();
    std::thread worker([] {
        std::printf("WORKER %x\n", os::MyThread::GetCurId());
        std::fflush(stdout);
        WriteThroughNull();
    });
    worker.join();
    return true;
}

std::string Target(int fd)
{
    char path[64];
    char target[256] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("closed");
}

bool Body(bool, const std::vector<std::string>& args)
{
    const std::string mode = args.empty() ? std::string() : args[0];
    if (mode == "wait-stop") {
        g_running = true;
        std::printf("BODY READY\n");
        std::fflush(stdout);
        while (g_running.load())
            os::MyThread::Sleep(10);
        return true;
    }
    if (mode == "fail")
        return false;
    if (mode == "args") {
        std::string joined;
        for (size_t i = 0; i < args.size(); ++i)
            joined += (i ? "|" : "") + args[i];
        std::printf("ARGS:%s\n", joined.c_str());
        std::fflush(stdout);
        return true;
    }
    if (mode == "crash")
        return Crash();
    if (mode == "fds" && args.size() > 1) {
        const std::string text = Target(0) + "\n" + Target(1) + "\n" + Target(2) + "\n";
        const int fd = open(args[1].c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    if (mode == "pipe") {
        raise(SIGPIPE);
        raise(SIGWINCH);
        std::printf("SURVIVED\n");
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    bool daemon = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-d") == 0)
            daemon = true;
        else if (std::strcmp(argv[i], "-a") == 0)
            daemon = false;
    }
    const char* dir = std::getenv("QUILLON_PROBE_DIR");
    if (dir && !daemon) {
        const std::wstring path(dir, dir + std::strlen(dir));
        Environment::InitWithWorkingPath(path.c_str());
    }
    os::DaemonizerCB wrapper(
        "Velorum test bench", "Daemon wrapper probe", &Body, [](int) { g_running = false; }, nullptr);
    wrapper.SetCheckExitPeriod(0);
    return wrapper.RunService(argc, argv);
}
