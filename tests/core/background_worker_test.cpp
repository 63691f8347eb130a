// tests/core/background_worker_test.cpp
#include "core_test_support.h"
#include "runtime/background_worker.h"
#include "runtime/statistics/stat_clock.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <tuple>

using namespace core_test;

namespace {

// Jobs record what they did here, in the order they did it.
class Trace
{
public:
    // Jobs of different workflows may run on different threads, so the recorded order is the order
    // in which they got the lock.
    void Add(int step)
    {
        std::lock_guard lock(_mutex);
        _steps.push_back(step);
    }
    // Hands out a copy made under the lock, so the caller can compare it while jobs may still be
    // adding steps.
    std::vector<int> Steps()
    {
        std::lock_guard lock(_mutex);
        return _steps;
    }

private:
    std::mutex _mutex;
    std::vector<int> _steps;
};

// Pins the wall clock of the statistics to a minute while it lives.
class PinnedMinute
{
public:
    explicit PinnedMinute(int64_t minute) { Set(minute); }
    // Runs on an early return from a failed ASSERT as well, so later tests do not inherit the
    // pinned time.
    ~PinnedMinute() { StatisticsClock::Unpin(); }
    // In nanoseconds, five seconds into the minute. Minute 28,000,000 gives 1.68e18 plus 5e9, well
    // inside an int64_t.
    void Set(int64_t minute) { StatisticsClock::Pin(minute * 60 * 1'000'000'000 + 5'000'000'000); }
};

// Runs one job on the workflow and returns once it has run.
void RunOne(os::BackgroundWorker& pool, uint64_t workflow, std::function<void()> job)
{
    pool.AddJob(workflow, std::move(job));
    // Because of this wait a job may capture the caller's locals by reference.
    pool.Wait(workflow);
}

}  // namespace

// Pushes 160,000 jobs (16 workflows, 4 producers, 2,500 each) through 8 threads.
TEST(BackgroundWorker, KeepsEachWorkflowInOrderAndOneJobAtATimeUnderLoad)
{
    constexpr int kWorkflows = 16;
    constexpr int kProducers = 4;
    constexpr int kJobsPerProducer = 2500;  // 10,000 per workflow

    // Checks one workflow: nobody else inside, and each producer's jobs in the order it added them.
    struct Checker
    {
        // The one atomic member, since it has to work even when two jobs do overlap. The plain
        // members rely on the pool running one job of a workflow at a time.
        std::atomic<bool> inside{false};
        // The index expected next from each producer.
        std::array<int, kProducers> next{};
        int ran = 0;
        bool overlapped = false;
        bool outOfOrder = false;
    };
    // Declared before the pool and so destroyed after it; the queued jobs hold pointers into this
    // array.
    std::array<Checker, kWorkflows> checkers;

    os::BackgroundWorker pool(L"Order");
    pool.StartThreads(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The producer number is copied, because the loop changes p while the thread is already
        // running.
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobsPerProducer; ++i) {
                for (int w = 0; w < kWorkflows; ++w) {
                    Checker* checker = &checkers[w];
                    pool.AddJob(w + 1, [checker, p, i] {
                        // The exchange returns the old value, so true means another job of this
                        // workflow has entered and not yet left.
                        if (checker->inside.exchange(true)) {
                            checker->overlapped = true;
                        }
                        // Job 7 of producer 2 must find 7 in next[2] and leaves 8 there. A lost,
                        // repeated or swapped job breaks the chain, and the |= keeps that result
                        // to the end.
                        checker->outOfOrder |= checker->next[p] != i;
                        checker->next[p] = i + 1;
                        ++checker->ran;
                        checker->inside = false;
                    });
                }
            }
        });
    }
    // Producers must be finished before the waits below, or Wait could return in a moment when a
    // workflow happened to be empty.
    for (auto& producer : producers) {
        producer.join();
    }
    for (int w = 0; w < kWorkflows; ++w) {
        pool.Wait(w + 1);
    }
    for (int w = 0; w < kWorkflows; ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(checkers[w].ran, kProducers * kJobsPerProducer);
        EXPECT_FALSE(checkers[w].overlapped);
        EXPECT_FALSE(checkers[w].outOfOrder);
    }
}

TEST(BackgroundWorker, RunsTwoWorkflowsAtOnceOnTwoThreads)
{
    os::BackgroundWorker pool(L"Overlap");
    pool.StartThreads(2);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    std::atomic<int> metTheOther{0};
    // The count inside is never lowered. If the pool ran the two jobs one after the other, the
    // first would time out uncounted and the second would find 2 at once, giving a total of 1
    // instead of 2.
    const auto longJob = [&] {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        // Ends only once the other workflow's job has begun too.
        if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; })) {
            ++metTheOther;
        }
    };
    pool.AddJob(1, longJob);
    pool.AddJob(2, longJob);
    pool.Wait(1);
    pool.Wait(2);
    EXPECT_EQ(metTheOther, 2);
}

TEST(BackgroundWorker, AJobAddedDuringItsBatchRunsInALaterBatchBehindEarlierWorkflows)
{
    os::BackgroundWorker pool(L"Batches");
    pool.StartThreads(1);
    Trace trace;
    Gate gate;
    pool.AddJob(1, [&] {
        gate.Wait();
        trace.Add(1);
    });
    // Once someone is at the gate, the first batch has begun and the only thread is taken, so what
    // is added next cannot join that batch.
    ASSERT_TRUE(gate.WaitForSomeone());
    // Workflow 2 becomes ready before workflow 1 has a next job, so it goes first.
    pool.AddJob(2, [&] { trace.Add(2); });
    // Added while workflow 1 is running, so it has to queue up again behind workflow 2. Were it
    // taken into the running batch, the trace would read 1, 3, 2.
    pool.AddJob(1, [&] { trace.Add(3); });
    gate.Open();
    pool.Wait(1);
    pool.Wait(2);
    EXPECT_EQ(trace.Steps(), (std::vector<int>{1, 2, 3}));
}

TEST(BackgroundWorker, TakesNoJobBeforeStartOrAfterStopAndLeavesItWithTheCaller)
{
    os::BackgroundWorker pool(L"Closed");
    int ran = 0;
    std::function<void()> job = [&] { ++ran; };
    // The std::move is only a cast; job is emptied only if AddJob really takes it, which the next
    // check shows it did not.
    pool.AddJob(1, std::move(job));
    EXPECT_TRUE(job) << "a refused job stays with the caller";
    pool.Wait(1);  // not started: returns at once

    pool.StartThreads(2);
    EXPECT_TRUE(pool.Started());
    pool.Wait(7);  // unknown workflow: returns at once
    RunOne(pool, 1, [&] { ++ran; });
    EXPECT_EQ(ran, 1);

    pool.StopThreads();
    EXPECT_FALSE(pool.Started());
    pool.AddJob(1, std::move(job));
    EXPECT_TRUE(job);
    pool.Wait(1);
    pool.StartThreads(1);
    // Uses the same workflow as the refused job, so had that job been queued it would have run
    // first and raised ran to 2.
    RunOne(pool, 1, [] {});
    EXPECT_EQ(ran, 1) << "the job refused after the stop never ran";
}

TEST(BackgroundWorker, StartsItsThreadsOnceNamedAfterThePoolAndKeepsQueuedJobsForTheNextStart)
{
    ProcessLog log;
    os::BackgroundWorker pool(L"Restart");
    // With no threads the pool still counts as started: it accepts jobs but has nobody to run
    // them, which leaves both queued for the restart.
    pool.StartThreads(0);
    EXPECT_TRUE(pool.Started());
    std::atomic<int> ran{0};
    pool.AddJob(1, [&] { ++ran; });
    pool.AddJob(2, [&] { ++ran; });
    pool.StartThreads(5);  // already started: still no thread
    pool.StopThreads();
    EXPECT_TRUE(log.Containing(L"BgWorker: Restart: Thread").empty());
    EXPECT_EQ(ran, 0);

    pool.StartThreads(3);
    pool.StartThreads(4);  // changes nothing
    std::string threadName;
    pool.AddJob(1, [&] {
        // Linux limits a thread name to 15 characters and a terminating zero.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
    });
    // Waiting for workflow 1 also makes threadName ready to read here, since its last job writes
    // it.
    pool.Wait(1);
    pool.Wait(2);
    EXPECT_EQ(ran, 2) << "jobs queued before the stop run after the restart";
    EXPECT_EQ(threadName.substr(0, 8), "Restart-");
    // The threads must have ended before the log is searched, or some "Ended" records could still
    // be absent.
    pool.StopThreads();
    for (const wchar_t* thread : {L"00", L"01", L"02"}) {
        for (const wchar_t* event : {L"Started", L"Ended"}) {
            const std::wstring record = std::wstring(L"BgWorker: Restart: Thread ") + thread + L": " + event;
            EXPECT_EQ(log.Containing(record).size(), 1u) << record;
        }
    }
    EXPECT_TRUE(log.Containing(L"BgWorker: Restart: Thread 03").empty());
}

TEST(BackgroundWorker, WaitReturnsOnlyAfterTheLastQueuedJob)
{
    os::BackgroundWorker pool(L"Wait");
    pool.StartThreads(4);
    std::vector<int> done;  // touched only by the workflow's jobs until Wait returns
    for (int i = 0; i < 200; ++i) {
        pool.AddJob(9, [&done, i] {
            // Gives the other three threads a chance to interfere between jobs.
            std::this_thread::yield();
            done.push_back(i);
        });
    }
    pool.Wait(9);
    ASSERT_EQ(done.size(), 200u);
    EXPECT_EQ(done.back(), 199);
}

TEST(BackgroundWorker, ClearPendingDropsQueuedJobsAndReleasesWaitersWhenNoBatchRuns)
{
    os::BackgroundWorker pool(L"Clear");
    pool.StartThreads(1);
    // The only thread is held by workflow 1, so workflow 2 stays queued.
    Gate gate;
    pool.AddJob(1, [&] { gate.Wait(); });
    ASSERT_TRUE(gate.WaitForSomeone());
    const auto sentinel = std::make_shared<int>(0);
    bool ran = false;
    for (int i = 0; i < 3; ++i) {
        pool.AddJob(2, [sentinel, &ran] { ran = true; });
    }
    // One owner here and one in each of the three queued jobs.
    EXPECT_EQ(sentinel.use_count(), 4);
    // The waiter may reach Wait before or after the clearing; it has to come back in both cases.
    std::thread waiter([&] { pool.Wait(2); });
    pool.ClearPending(2);
    waiter.join();  // released while workflow 1 still holds the thread
    EXPECT_EQ(sentinel.use_count(), 1) << "the queued jobs were destroyed";
    gate.Open();
    pool.Wait(1);
    EXPECT_FALSE(ran);
    pool.ClearPending(42);  // unknown: nothing happens
}

TEST(BackgroundWorker, ClearPendingDuringABatchReleasesWaitersWhenTheBatchEnds)
{
    os::BackgroundWorker pool(L"ClearBusy");
    pool.StartThreads(2);
    Gate gate;
    Trace trace;
    pool.AddJob(1, [&] {
        gate.Wait();
        trace.Add(1);
    });
    ASSERT_TRUE(gate.WaitForSomeone());
    // Queued behind the running batch, so clearing can still drop it; the job at the gate has
    // begun and runs to its end.
    pool.AddJob(1, [&] { trace.Add(2); });
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        pool.Wait(1);
        released = true;
    });
    pool.ClearPending(1);
    // Holds whether or not the waiter has reached Wait yet, so the check does not depend on
    // timing.
    EXPECT_FALSE(released) << "the running batch has not ended";
    gate.Open();
    waiter.join();
    EXPECT_EQ(trace.Steps(), std::vector<int>{1});
    // The workflow is gone: new jobs start a fresh one.
    RunOne(pool, 1, [&] { trace.Add(3); });
    EXPECT_EQ(trace.Steps(), (std::vector<int>{1, 3}));
}

TEST(BackgroundWorker, StopReleasesWaitersOfJobsThatCanNoLongerRun)
{
    os::BackgroundWorker pool(L"StopWait");
    pool.StartThreads(0);
    pool.AddJob(1, [] {});
    // No thread will ever run the job, so this wait can end only through the stop.
    std::thread waiter([&] { pool.Wait(1); });
    pool.StopThreads();
    waiter.join();
}

TEST(BackgroundWorker, RefusesToWaitForItsOwnWorkflowOrStopFromAJob)
{
    ProcessLog log;
    os::BackgroundWorker pool(L"Self");
    pool.StartThreads(2);
    Trace trace;
    pool.AddJob(5, [&] {
        // Waiting here would mean waiting for the very job that is calling, and stopping would
        // mean waiting for its own thread. Both calls must return and leave a log record instead.
        pool.Wait(5);
        trace.Add(1);
        pool.StopThreads();
        trace.Add(2);
    });
    // Shows that the pool still serves the workflow after both refusals.
    pool.AddJob(5, [&] { trace.Add(3); });
    pool.Wait(5);
    EXPECT_EQ(trace.Steps(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(pool.Started());
    const auto waitRecords =
        log.Containing(L"BgWorker: Self: Wait for workflow 5 called from one of its own jobs");
    const auto stopRecords = log.Containing(L"BgWorker: Self: StopThreads called from a pool thread");
    ASSERT_EQ(waitRecords.size(), 1u);
    ASSERT_EQ(stopRecords.size(), 1u);
    EXPECT_EQ(waitRecords[0].level, 0);
    EXPECT_EQ(stopRecords[0].level, 0);
}

TEST(BackgroundWorker, ReportsOncePerLaterMinuteWithTheErrorsSinceTheLastReport)
{
    ProcessLog log;
    PinnedMinute clock(28'000'000);
    os::BackgroundWorker pool(L"Report");
    pool.StartThreads(1);
    const std::wstring header = L"STATISTICS: BgWorker: Report (mks): ";
    RunOne(pool, 1, [] {});
    EXPECT_TRUE(log.Containing(header).empty()) << "the first batch only notes the minute";

    pool.AddError(L"b failed");
    pool.AddError(L"a failed");
    pool.AddError(L"b failed");
    Trace trace;
    pool.AddJob(1, [&] { trace.Add(1); });
    pool.AddJob(1, [] { throw std::runtime_error("disk full"); });
    // Not a std::exception, so it has no text and is counted as "Unrecognized exception".
    pool.AddJob(1, [] { throw 5; });
    pool.AddJob(1, [&] { trace.Add(2); });
    pool.Wait(1);
    EXPECT_EQ(trace.Steps(), (std::vector<int>{1, 2})) << "a throwing job does not end its batch";
    EXPECT_TRUE(log.Containing(header).empty()) << "still the same minute";

    clock.Set(28'000'001);
    RunOne(pool, 1, [] {});
    auto reports = log.Containing(header);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, -1);
    const std::wstring& report = reports[0].text;
    // Six steps: one job in the first batch, four in the middle, throwing ones included, and the
    // one that found the new minute.
    EXPECT_EQ(report.find(header + L"steps=6 "), 0u) << report;
    const std::wstring& eol = Environment()->DebugLog()->lineBreak;
    // Equal texts are merged into a count, and the lines are sorted by character code, which puts
    // the capital U before the small letters.
    EXPECT_NE(report.find(eol + L"Error: Unrecognized exception=1" + eol + L"Error: a failed=1" + eol +
                          L"Error: b failed=2" + eol + L"Error: disk full=1"),
              std::wstring::npos)
        << report;

    RunOne(pool, 1, [] {});  // the same minute: nothing
    EXPECT_EQ(log.Containing(header).size(), 1u);

    // Skips a minute on purpose: one report is due for the whole gap. Its two steps are the job
    // just run in minute 28,000,001 and the one below.
    clock.Set(28'000'003);
    RunOne(pool, 1, [] {});
    reports = log.Containing(header);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].text.find(L"Error:"), std::wstring::npos) << "the errors were reported once";
    EXPECT_EQ(reports[1].text.find(header + L"steps=2 "), 0u) << reports[1].text;
}

TEST(BackgroundWorker, RealtimeThreadsLogARefusedPriorityAndStillRunJobs)
{
    ProcessLog log;
    std::mutex mutex;
    std::vector<std::tuple<os::DispatchClass, int>> asked;
    os::BackgroundWorkerSeams seams;
    // Stands in for the system call and answers as a system that denies the priority would.
    seams.makeRealtime = [&](os::DispatchClass dispatch, int priority) -> int64_t {
        // Both pool threads may ask at the same moment.
        std::lock_guard lock(mutex);
        asked.emplace_back(dispatch, priority);
        return EPERM;
    };
    os::BackgroundWorker pool(L"Realtime", seams);
    pool.StartRealtimeThreads(2, os::DispatchFIFO, -3);
    bool ran = false;
    RunOne(pool, 1, [&] { ran = true; });
    // The finished job proves only that one thread is up. After the stop both have made their
    // request, so the list can be compared without the lock.
    pool.StopThreads();
    EXPECT_TRUE(ran);
    EXPECT_EQ(asked, (std::vector<std::tuple<os::DispatchClass, int>>(2, {os::DispatchFIFO, -3})));
    EXPECT_EQ(log.Containing(L"Can not set realtime priority").size(), 2u);
}
