/*
 * Runs thread bodies through a wrapper that starts, stops and restarts them and keeps their result
 * or exception, then runs jobs on detached pool threads. The usual path is StartThread, a wait
 * until the body is known to run, StopThread to end and join it, and only then a look at the exit
 * code or exception text. Other tests cover realtime priorities, sleeping through a signal, thread
 * ids and the logging of a job that throws.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/event_waiter.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <stdexcept>

namespace {

// A body that runs until it is asked to stop, or until released.
class Worker : public os::MyThread
{
public:
    // The stop belongs here and not just in the base destructor, because the body uses release and
    // started, which are destroyed before the base destructor runs.
    ~Worker() override { StopThread(1); }

    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    EventWaiter started;

protected:
    int ThreadBody() override
    {
        // Counted before the notification, so a test woken by started already sees this run.
        ++runs;
        started.NotifyOne();
        // Setting release ends the body without a stop request, which lets a test finish one run
        // while a restart is pending.
        while (!IsStopRequested() && !release) {
            Sleep(1);
        }
        return 42;
    }
};

// Polls with no time limit, for bodies that have no event to signal that they began.
void WaitRunning(const os::MyThread& thread)
{
    while (!thread.IsRunning()) {
        os::MyThread::Sleep(1);
    }
}

}  // namespace

TEST(MyThread, RunsTheBodyAndKeepsItsResult)
{
    Worker worker;
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.started.WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(worker.IsRunning());
    worker.StopThread(1);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.ExitCode(), 42u);
    EXPECT_FALSE(worker.ExceptionCaught());
    EXPECT_EQ(worker.runs, 1);
}

TEST(MyThread, StartWithZeroWaitCountsAnActiveRunAsStarted)
{
    Worker worker;
    ASSERT_TRUE(worker.StartThread(0));
    ASSERT_TRUE(worker.started.WaitFor(std::chrono::seconds(10)));
    // Returns true although no new body starts, which is why runs stays at 1.
    EXPECT_TRUE(worker.StartThread(0));
    EXPECT_EQ(worker.runs, 1);
    // With a wait it joins the running body first, then starts a second run.
    auto restarted = std::async(std::launch::async, [&] { return worker.StartThread(1); });
    worker.release = true;
    EXPECT_TRUE(restarted.get());
    worker.StopThread(1);
    EXPECT_EQ(worker.runs, 2);
}

TEST(MyThread, RefusesToStartInRejectMode)
{
    Worker worker;
    worker.SetStartRejectMode();
    EXPECT_FALSE(worker.StartThread(0));
    EXPECT_EQ(worker.runs, 0);
}

TEST(MyThread, StoresExceptionsOfTheBody)
{
    os::MyThreadCb standard([]() -> int { throw std::runtime_error("body failed"); });
    // The start succeeds even though the body throws. The exception is kept in the thread object
    // and read after StopThread has joined.
    ASSERT_TRUE(standard.StartThread(0));
    standard.StopThread(1);
    EXPECT_TRUE(standard.ExceptionCaught());
    EXPECT_EQ(standard.ExceptionText(), "body failed");

    // An int carries no message, so a fixed text stands in for it.
    os::MyThreadCb other([]() -> int { throw 7; });
    ASSERT_TRUE(other.StartThread(0));
    other.StopThread(1);
    EXPECT_TRUE(other.ExceptionCaught());
    EXPECT_EQ(other.ExceptionText(), "Unrecognized exception");

    // Calling an empty std::function throws std::bad_function_call. Its wording depends on the
    // library, so the test only asks for some text.
    os::MyThreadCb empty{std::function<int()>()};
    ASSERT_TRUE(empty.StartThread(0));
    empty.StopThread(1);
    EXPECT_TRUE(empty.ExceptionCaught());
    EXPECT_FALSE(empty.ExceptionText().empty());
}

TEST(MyThread, DestructorStopsARunningBody)
{
    std::atomic<bool> stopped{false};
    {
        // The body needs the object that is constructed from it. The pointer is therefore filled
        // in after construction but before StartThread, and no body can read it while it is null.
        os::MyThreadCb* self = nullptr;
        os::MyThreadCb thread([&]() {
            while (!self->IsStopRequested()) {
                os::MyThread::Sleep(1);
            }
            stopped = true;
            return 0;
        });
        self = &thread;
        ASSERT_TRUE(thread.StartThread(0));
        // Makes sure the destructor at the end of the block meets a running body. stopped lives
        // outside the block, so it can show afterwards that the body reached its end.
        WaitRunning(thread);
    }
    EXPECT_TRUE(stopped);
}

TEST(MyThread, RealtimePriorityArithmetic)
{
    const struct
    {
        // The offset counts from the maximum and the sum is clamped to the range: 99 - 10 = 89, 99
        // - 200 becomes 1, and 99 + 5 becomes 99.
        int offset, priority;
    } cases[] = {{-10, 89}, {-200, 1}, {5, 99}, {0, 99}, {-98, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(os::MyThread::RealtimePriority(1, 99, c.offset), c.priority) << c.offset;
    }
}

TEST(MyThread, RealtimeSwitchReportsRefusalAndCarriesOn)
{
    // Run in a thread of its own so that the test process keeps its policy.
    auto result = std::async(std::launch::async, [] {
                      const auto fifo = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, -10);
                      const auto ordinary = os::MyThread::MakeCurrentThreadRealtime(os::DispatchOther, 0);
                      return std::make_pair(fifo, ordinary);
                  }).get();
    // Realtime scheduling needs a privilege, so an ordinary user gets EPERM and a privileged one
    // 0. Going back to the ordinary policy must work in both cases.
    EXPECT_TRUE(result.first == 0 || result.first == EPERM) << result.first;
    EXPECT_EQ(result.second, 0);
    EXPECT_EQ(os::MyThread::MakeCurrentProcessRealtime(os::DispatchFIFO), 0);
}

TEST(MyThread, SleepResumesAfterASignal)
{
    struct sigaction action
    {};
    // The default action of SIGUSR1 ends the process. An empty handler makes the signal merely
    // interrupt the sleep.
    action.sa_handler = [](int) {};
    struct sigaction old
    {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    std::atomic<bool> asleep{false};
    const pthread_t sleeper = pthread_self();
    os::MyThreadCb signaller([&] {
        while (!asleep) {
            os::MyThread::Sleep(1);
        }
        // Places the signal about 30 ms into the 100 ms sleep. A sleep that did not resume would
        // then measure well short of 100.
        os::MyThread::Sleep(30);
        pthread_kill(sleeper, SIGUSR1);
        return 0;
    });
    ASSERT_TRUE(signaller.StartThread(0));
    const std::uint64_t start = hrt::GetClock();
    asleep = true;
    EXPECT_TRUE(os::MyThread::Sleep(100));
    const std::uint64_t slept = hrt::GetMillisecsByClockTicks(hrt::GetClock() - start);
    signaller.StopThread(1);
    // The old action returns only after the signaller has been stopped, since a late signal could
    // otherwise end the process.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 100u);
}

TEST(MyThread, CurrentIdIsTheKernelThreadId)
{
    // On Linux the first thread's id equals the process id, so this holds only when the test runs
    // on the main thread.
    EXPECT_EQ(os::MyThread::GetCurId(), static_cast<std::uint32_t>(getpid()));
    const auto other = std::async(std::launch::async, [] { return os::MyThread::GetCurId(); }).get();
    EXPECT_NE(other, os::MyThread::GetCurId());
}

namespace {

struct PoolJob
{
    std::promise<int> done;
    void Run() { done.set_value(5); }
};

}  // namespace

TEST(CThreadPool, RunsAMemberFunctionJobOnItsOwnThread)
{
    // Static: the detached thread may still be returning when the test ends.
    static PoolJob job;
    auto result = job.done.get_future();
    auto* record = new os::CThreadPool::Job<PoolJob>{&PoolJob::Run, &job};
    ASSERT_TRUE(os::CThreadPool::_DoQueueUserWorkItem(&os::CThreadPool::ThreadProc<PoolJob>, record));
    EXPECT_EQ(result.get(), 5);
}

namespace {

struct ThrowingJob
{
    void Run() { throw std::runtime_error("job failed"); }
};

}  // namespace

TEST(CThreadPool, LogsAnExceptionOfAJobInsteadOfEndingTheProcess)
{
    Environment env;
    const auto log = env->DebugLog();
    ASSERT_TRUE(log);
    EventWaiter logged;
    std::wstring text;
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        // Passes over unrelated log entries. The text is stored before the notification, so it is
        // complete when the waiting test reads it.
        if (item.text.rfind(L"CThreadPool: ", 0) == 0) {
            text = item.text;
            logged.NotifyOne();
        }
    });
    const auto id = log->AddCallbackSniffer(&sniffer);
    static ThrowingJob job;
    auto* record = new os::CThreadPool::Job<ThrowingJob>{&ThrowingJob::Run, &job};
    ASSERT_TRUE(os::CThreadPool::_DoQueueUserWorkItem(&os::CThreadPool::ThreadProc<ThrowingJob>, record));
    // The outcome is kept and asserted later, because a failed ASSERT leaves the test at once and
    // the log would keep a pointer to the destroyed local sniffer.
    const bool arrived = logged.WaitFor(std::chrono::seconds(10));
    log->RemoveCallbackSniffer(id);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(text, L"CThreadPool: exception in a job: job failed");
}
