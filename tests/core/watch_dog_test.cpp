/*
 * Checks the watchdog that aborts the process when a brain's thread goes quiet. Two tests stay in
 * this process: one starts and stops a watchdog by hand and reads the log, the other drives a
 * brain on a fake clock and must survive. An abort would take the test program down, so the third
 * test prepares an application folder, runs the probe on it as a child process and judges the exit
 * status, the printed lines and the log file left behind.
 */
#include "common/time/clock.h"
#include "core/watch_dog.h"
#include "core_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace core_test;

namespace {

constexpr uint64_t kSecond = hrt::GetClockFreq();

struct ProbeRun
{
    // Stays -1 when the pipe cannot be made, which does not pass for a SIGABRT.
    int status = -1;  // as waitpid gives it
    std::string out;
};

// Runs the watchdog probe on a folder and collects its standard output.
ProbeRun RunProbe(const stdfs::path& folder)
{
    std::string program = QUILLON_CORE_PROBE;
    // The strings are built before the fork, so the child only makes calls that are allowed
    // between fork and exec.
    std::string argument = folder.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    char* envp[] = {nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The copy on descriptor 1 loses O_CLOEXEC and survives the exec, while both original ends
        // close there.
        dup2(fds[1], 1);
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // With this end left open here, the read loop would never see the end of the output.
    close(fds[1]);
    ProbeRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

}  // namespace

TEST(WatchDog, StopWakesTheThreadAtOnceAndRepeatedCallsChangeNothing)
{
    BrainRig rig;
    ProcessLog log;
    Core::WatchDog watchDog(*rig.brain, 12);
    watchDog.Start();
    watchDog.Start();
    ASSERT_TRUE(log.WaitFor(L"CoreWatchDog: Started. TimeoutSec = 12"));
    const auto begin = std::chrono::steady_clock::now();
    watchDog.Stop();
    // Far below the 12 s timeout, so Stop cannot have waited for it to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    watchDog.Stop();
    EXPECT_EQ(log.Containing(L"CoreWatchDog: Started.").size(), 1u);
    const auto stopped = log.Containing(L"CoreWatchDog: Stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, 1);
}

TEST(WatchDog, ABrainThatHandlesEverySecondStaysAlive)
{
    // Declared before the rig because the watchdog reads it by reference until the rig is gone.
    FakeClock clock(1000 * kSecond);
    BrainRig rig([&](Core::BaseBrainInfo& info, Core::BaseBrainSeams& seams) {
        info.default_config.WatchDogTimeoutSec = 3;
        seams.watchDogClock.now = [&] { return clock.Now(); };
        seams.watchDogClock.checkPeriod = std::chrono::milliseconds(1);
    });
    rig.InitAndStart();
    // 30 s on the watchdog's clock, one activity report each second: far past the 11 s limit.
    for (uint64_t second = 1; second <= 30; ++second) {
        clock.Set((1000 + second) * kSecond);
        rig.SetNow(rig.nowMs + 1000);
        rig.brain->OnNewSecondTimer();
        rig.Drain();
        // Lets the watchdog look at the new time before the clock moves on.
        ASSERT_TRUE(clock.WaitForReads(3));
    }
}

TEST(WatchDog, ABlockedBrainThreadAbortsTheProcessAfterElevenSilentSeconds)
{
    TempFolder folder;
    stdfs::create_directories(folder / "logs");
    WriteFile(folder / "quillon_core_probe.log_settings.json",
              R"({"LogFolderPath":"logs","LogSegmentSize":0})");
    stdfs::create_directories(folder / "storage");
    WriteFile(folder / "storage" / "BaseBrainConfig-BaseBrainConfig.json",
              R"({"key":"BaseBrainConfig","type":"BaseBrainConfig","value":{"WatchDogTimeoutSec":3}})");

    const ProbeRun run = RunProbe(folder.Path());
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.out;
    // The last line is printed at exactly 11 s of silence; "no abort" would follow if 1 ms more
    // did not end the process.
    EXPECT_EQ(run.out, "blocked\nalive at 11000 ms\n");
    const std::string log = ReadFile(folder / "logs" / "quillon_core_probe.logs" / "quillon_core_probe.log");
    // The stored timeout of 3 is raised to 10.
    EXPECT_NE(log.find("CoreWatchDog: Started. TimeoutSec = 10\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CoreWatchDog: Main thread activity timeout detected. abort()\r\n"), std::string::npos)
        << log;
}
