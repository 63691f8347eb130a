/*
 * Checks signal naming, handler registration and mask logging by raising real signals in the test
 * process. Tests on the fixture hold an environment and its log while handlers are installed. Each
 * stub lives in a scope, so the tests can read the installed action both while it exists and after
 * it is gone. Signal actions and masks belong to the process or thread, so tests that alter them
 * put them back.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/thread.h"
#include "runtime/signals.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

namespace {

using namespace testing_support;

// The action now installed for a signal.
void (*CurrentAction(int signal))(int)
{
    // A null new action makes sigaction a pure query, so looking does not disturb the handler.
    struct sigaction sa;
    sigaction(signal, nullptr, &sa);
    return sa.sa_handler;
}

// The signal table exists while the environment does.
class Signals : public ::testing::Test
{
protected:
    // _log is initialised from _env, so _env must stay declared first; destruction then releases
    // the log before the environment.
    Environment _env;
    std::shared_ptr<IDebugLog> _log = _env->DebugLog();
};

}  // namespace

TEST(SignalNames, CoverTheTableAndTheRest)
{
    const struct
    {
        int signal;
        const char* name;
    } cases[] = {{1, "SIGHUP"},    {2, "SIGINT"},     {6, "SIGABRT"},    {11, "SIGSEGV"},
                 {15, "SIGTERM"},  {16, "SIGSTKFLT"}, {28, "SIGWINCH"},  {31, "SIGSYS"},
                 {0, "*UNKNOWN*"}, {32, "*UNKNOWN*"}, {-1, "*UNKNOWN*"}, {256, "SIGUNUSED"}};
    for (const auto& c : cases)
        EXPECT_STREQ(os::GetSignalName(c.signal), c.name) << c.signal;
    char buffer[32];
    EXPECT_STREQ(os::GetSignalName(2, buffer, sizeof buffer), "2(SIGINT)");
}

TEST_F(Signals, StubWithoutPeriodCallsBackInsideTheHandler)
{
    const uint32_t me = os::MyThread::GetCurId();
    int received = 0;
    uint32_t thread = 0;
    {
        // With period 0 the callback runs in the raising thread before raise returns, so plain
        // variables need no lock.
        os::SignalHandlerStub stub({SIGTERM, os::kSignalUnused, SIGUSR1}, 0, [&](int signal) {
            received = signal;
            thread = os::MyThread::GetCurId();
        });
        EXPECT_NE(CurrentAction(SIGTERM), SIG_DFL);
        raise(SIGTERM);
        EXPECT_EQ(received, SIGTERM);  // before raise returned, on this thread
        EXPECT_EQ(thread, me);
        raise(SIGUSR1);
        EXPECT_EQ(received, SIGUSR1);
    }
    // The default actions are back.
    EXPECT_EQ(CurrentAction(SIGTERM), SIG_DFL);
    EXPECT_EQ(CurrentAction(SIGUSR1), SIG_DFL);
    // The stub left the default action, under which a later SIGTERM would end the test process.
    std::signal(SIGTERM, SIG_IGN);  // as the environment leaves it
}

TEST_F(Signals, StubWithPeriodCallsBackOnItsThread)
{
    std::mutex mutex;
    std::condition_variable arrived;
    int received = 0;
    uint32_t thread = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        os::SignalHandlerStub stub({SIGUSR2}, 100, [&](int signal) {
            std::lock_guard lock(mutex);
            received = signal;
            thread = os::MyThread::GetCurId();
            arrived.notify_all();
        });
        raise(SIGUSR2);
        // Declared after the stub, the lock is released before the stub is destroyed, so a
        // callback waiting for the mutex can finish.
        std::unique_lock lock(mutex);
        // The predicate covers a callback that ran before the wait began.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return received != 0; }));
    }
    EXPECT_EQ(received, SIGUSR2);
    EXPECT_NE(thread, os::MyThread::GetCurId());
    // Measured after the scope closed, so the limit covers the stub's destruction too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(CurrentAction(SIGUSR2), SIG_DFL);
}

TEST_F(Signals, RemovingAForeignSignalIsLoggedAndChangesNothing)
{
    Collector seen(*_log);
    int calls = 0;
    os::SignalHandlerStub holder({SIGUSR1}, 0, [&](int) { ++calls; });
    os::SignalHandler stranger;
    // SIGUSR1 belongs to holder and SIGTERM to no handler; both calls log one record each, and
    // holder still gets its signal.
    stranger.Unregister(SIGUSR1);
    stranger.Unregister(SIGTERM);
    const auto texts = seen.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[1].starts_with(L"SignalHandlerCollection::Unregister(): signal handler not found for "
                                     L"remove; signal = 15(SIGTERM)\n"));
    raise(SIGUSR1);
    EXPECT_EQ(calls, 1);
}

TEST_F(Signals, MaskIsLoggedByName)
{
    Collector seen(*_log);
    const int previous = _log->SetLogLevel(0);
    sigset_t none, saved;
    sigemptyset(&none);
    // Starting from an empty mask makes the first record "none" whatever the thread inherited.
    pthread_sigmask(SIG_SETMASK, &none, &saved);
    os::WriteLogSignalMask();
    const int quit[] = {SIGTERM, SIGINT};
    os::BlockSignals(quit, 2);
    // Adds no name to the logged mask, which lists SIGINT (2) before SIGTERM (15) despite the
    // order passed in.
    os::BlockSignal(os::kSignalUnused);
    os::WriteLogSignalMask();
    os::UnblockQuitSignals();
    os::BlockAllSignals();
    sigset_t all;
    pthread_sigmask(SIG_BLOCK, nullptr, &all);
    // Restored before the assertions, so a failing one cannot leave signals blocked.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    _log->SetLogLevel(previous);
    EXPECT_EQ(seen.Texts(),
              (std::vector<std::wstring>{L"blocked signals: none.", L"blocked signals: SIGINT, SIGTERM "}));
    for (int signal :
         {1, 2, 3, 15, 6, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
        EXPECT_EQ(sigismember(&all, signal), 1) << signal;
    // A fault raised while SIGSEGV is blocked kills the process without running its handler.
    EXPECT_EQ(sigismember(&all, SIGSEGV), 0);
}
