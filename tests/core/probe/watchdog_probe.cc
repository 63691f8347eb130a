// A brain with a watchdog, driven by the core tests in a child process because the watchdog aborts it.
// Argument: the application folder (log settings and storage are prepared there by the test).
// It blocks the brain thread, moves the watchdog's clock to 11 s after the last activity report and
// prints "alive at 11000 ms", then 1 ms further, where the watchdog must abort the process.
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "core/base_brain.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr uint64_t kStart = 1000ull * 1000000000ull;
constexpr uint64_t kSecond = 1000000000ull;

std::mutex g_mutex;
std::condition_variable g_changed;
uint64_t g_now = kStart;
int g_reads = 0;
bool g_blocked = false;

uint64_t Now()
{
    std::lock_guard lock(g_mutex);
    ++g_reads;
    g_changed.notify_all();
    return g_now;
}

void SetNow(uint64_t now)
{
    std::lock_guard lock(g_mutex);
    g_now = now;
    g_reads = 0;
}

bool WaitFor(const std::function<bool()>& done)
{
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(20), done);
}

// Waits until the log has written a record containing part to its file: records reach the sniffers
// just before the file, so a marker seen after it means the record is on disk.
void WaitForLogged(IDebugLog& log, const std::wstring& part)
{
    std::mutex mutex;
    std::condition_variable seen;
    bool found = false;
    bool marker = false;
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        std::lock_guard lock(mutex);
        found = found || item.text.find(part) != std::wstring::npos;
        marker = marker || (found && item.text == L"probe marker");
        seen.notify_all();
    });
    const uint64_t id = log.AddCallbackSniffer(&sniffer);
    {
        std::unique_lock lock(mutex);
        seen.wait_for(lock, std::chrono::seconds(20), [&] { return found; });
    }
    log.LogRecord(L"probe marker");
    {
        std::unique_lock lock(mutex);
        seen.wait_for(lock, std::chrono::seconds(20), [&] { return marker; });
    }
    log.RemoveCallbackSniffer(id);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillon_core_probe FOLDER\n");
        return 2;
    }
    const std::wstring folder = text::UTF8_UTF16(argv[1]);
    Environment::InitWithWorkingPath(folder.c_str());
    Environment environment;
    const auto log = environment->DebugLog();
    // The abort is what is tested, not the crash record the environment's handler would add.
    std::signal(SIGABRT, SIG_DFL);

    Core::BaseBrainInfo info;
    info.root_path = folder;
    Core::BaseBrainSeams seams;
    seams.watchDogClock.now = &Now;
    seams.watchDogClock.checkPeriod = std::chrono::milliseconds(10);
    Core::BaseBrain brain(info, seams);
    if (!brain.Init().IsOk() || !brain.Start().IsOk()) {
        return 3;
    }
    WaitForLogged(*log, L"CoreWatchDog: Started.");
    brain.DoVoidFuncAsync([] {
        std::unique_lock lock(g_mutex);
        g_blocked = true;
        g_changed.notify_all();
        g_changed.wait(lock, [] { return false; });
    });
    if (!WaitFor([] { return g_blocked; })) {
        return 4;
    }
    std::printf("blocked\n");
    std::fflush(stdout);

    SetNow(kStart + 11 * kSecond);
    if (!WaitFor([] { return g_reads >= 3; })) {
        return 5;
    }
    std::printf("alive at 11000 ms\n");
    std::fflush(stdout);

    SetNow(kStart + 11 * kSecond + 1000000);
    WaitFor([] { return false; });
    std::printf("no abort\n");
    return 0;
}
