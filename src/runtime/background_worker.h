// src/runtime/background_worker.h
#pragma once

#include "common/threads/thread.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace os {

// What a pool takes from its surroundings; tests replace the realtime switch.
struct BackgroundWorkerSeams
{
    // Raises the calling thread's scheduling class; MyThread::MakeCurrentThreadRealtime when empty.
    std::function<std::int64_t(DispatchClass, int)> makeRealtime;
};

// A named pool of threads running jobs grouped into workflows. The jobs of one workflow run one at a
// time in the order added, on whichever thread is free; different workflows run in parallel. A worker
// takes a workflow's whole backlog at once, and jobs added meanwhile form its next batch. Callers name a
// workflow by an id of their choice, usually the address of the object whose jobs they queue.
// A job that throws is counted in the once-a-minute report and the batch goes on with its next job.
class BackgroundWorker
{
public:
    using Job = std::function<void()>;

    explicit BackgroundWorker(const std::wstring& name);
    BackgroundWorker(const std::wstring& name, BackgroundWorkerSeams seams);
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;
    // Stops the threads; jobs still queued are destroyed unrun.
    ~BackgroundWorker();

    // Does nothing on a started pool. With count 0 the pool takes jobs and never runs them.
    void StartThreads(std::uint64_t count);
    // As StartThreads, each thread first switching itself to the class; priority is the offset from
    // the class's highest priority (0: the highest). A refused switch is logged and the thread runs on.
    void StartRealtimeThreads(std::uint64_t count, DispatchClass dispatchClass, std::int32_t priority);
    bool Started() const { return _started.load(std::memory_order_acquire); }
    // Returns once every thread has ended. Busy threads first run every runnable workflow; jobs still
    // queued then stay and run after the next start. Waiters are released. Refused on a pool thread.
    void StopThreads();

    // Takes the job only while the pool is started and not stopping; otherwise job is left untouched.
    void AddJob(std::uint64_t workflow, Job&& job);
    // Returns once the workflow has no queued or running jobs; at once on a pool that is not started,
    // for an unknown workflow, and (with a logged record) from a job of that same workflow.
    void Wait(std::uint64_t workflow, bool unused = false);
    // Destroys the workflow's queued jobs unrun. A running batch goes on; its waiters are released at
    // its end, otherwise at once.
    void ClearPending(std::uint64_t workflow);
    // Counts the text for the next once-a-minute report.
    void AddError(const std::wstring_view& text);

private:
    struct WaitHandle
    {
        std::condition_variable condition;
        bool done = false;
    };

    struct Workflow
    {
        bool running = false;
        std::vector<Job> pending;
        std::shared_ptr<WaitHandle> waitHandle;
        // Links of the ready list, which threads through the workflows themselves.
        std::uint64_t id = 0;
        Workflow* readyPrev = nullptr;
        Workflow* readyNext = nullptr;
        bool ready = false;
    };
    using WorkflowMap = std::map<std::uint64_t, Workflow>;

    // The ready list: workflows in the order they went from no pending jobs to some.
    struct ReadyList
    {
        Workflow* front = nullptr;
        Workflow* back = nullptr;
        std::size_t length = 0;

        void PushBack(Workflow& workflow);
        void Remove(Workflow& workflow);
    };

    void _StartThreads(std::uint64_t count, bool realtime, DispatchClass dispatchClass,
                       std::int32_t priority);
    void _WorkerLoop(unsigned index, bool realtime, DispatchClass dispatchClass, std::int32_t priority);
    // The front-most workflow that is not running and has jobs; null when there is none. Under _mutex.
    Workflow* _TakeRunnable();
    // Runs and destroys the jobs of the batch, filling timings with each job's start and end.
    void _RunBatch(std::vector<Job>& batch, std::vector<std::pair<std::uint64_t, std::uint64_t>>& timings);
    // Under _mutex.
    void _WriteReport();
    void _RemoveWorkflow(WorkflowMap::iterator found);
    static void _Release(const std::shared_ptr<WaitHandle>& handle);
    bool _OnPoolThread() const;
    void _LogRefusal(const std::wstring& what) const;

    const std::wstring _name;
    const BackgroundWorkerSeams _seams;
    DurStatistic _statistic;
    MinuteDetector _minuteDetector{1};
    std::map<std::wstring, std::uint32_t, std::less<>> _errors;
    std::mutex _errorsMutex;
    std::vector<std::thread> _threads;
    std::mutex _controlMutex;
    std::atomic<bool> _workAvailable{false};
    std::atomic<bool> _started{false};
    std::atomic<bool> _stopRequested{false};

    std::mutex _mutex;
    std::condition_variable _condition;
    WorkflowMap _workflows;
    ReadyList _readyList;
    // Nodes of ended workflows kept with their job vectors' capacity, so busy pools do not allocate.
    std::vector<WorkflowMap::node_type> _spareWorkflows;
    // Workers asleep on _condition, and calls made to them that they have not answered yet.
    unsigned _idleWorkers = 0;
    unsigned _wakesInFlight = 0;
    // Callers inside Wait; the destructor lets them leave before the lock goes away.
    unsigned _waiters = 0;
    std::condition_variable _waitersGone;
};

}  // namespace os
