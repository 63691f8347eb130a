// src/runtime/background_worker.cpp
#include "runtime/background_worker.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/time/clock.h"

#include <pthread.h>

#include <sstream>

namespace os {

namespace {

// Named in the assert record instead of __FILE__, which depends on where the build ran.
constexpr const wchar_t* kBackgroundWorkerSource = L"src/runtime/background_worker.cpp";
// Ended workflows whose nodes are kept for reuse.
constexpr std::size_t kMaxSpareWorkflows = 64;

// The pool and workflow the calling thread works for, to refuse calls that would wait for themselves.
thread_local const BackgroundWorker* t_pool = nullptr;
thread_local bool t_inBatch = false;
// Keeps its last value after a batch, so it means something only while t_inBatch is true.
thread_local std::uint64_t t_workflow = 0;

// The pool's name and the thread's index in the at most 15 bytes the system keeps.
std::string ThreadName(const std::wstring& name, unsigned index)
{
    const std::string suffix = (index < 10 ? "-0" : "-") + std::to_string(index);
    std::string base = text::UTF16_UTF8(name.empty() ? std::wstring(L"BgWorker") : name);
    // An index of 3 gives the suffix "-03" and leaves 12 bytes for the name. The limit matters
    // because pthread_setname_np refuses a longer name instead of shortening it.
    const std::size_t room = suffix.size() < 15 ? 15 - suffix.size() : 0;
    if (base.size() > room) {
        // The byte at cut is the first one dropped. If it is a UTF-8 continuation byte (10xxxxxx),
        // the cut lies inside a character and moves back to that character's first byte.
        std::size_t cut = room;
        // Never cut a character in two.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        base.resize(cut);
    }
    return base + suffix;
}

}  // namespace

// The workflow must not be in the list yet, since linking it twice would break the chain. AddJob
// checks the ready flag first.
void BackgroundWorker::ReadyList::PushBack(Workflow& workflow)
{
    workflow.readyPrev = back;
    workflow.readyNext = nullptr;
    (back ? back->readyNext : front) = &workflow;
    back = &workflow;
    workflow.ready = true;
    ++length;
}

// Does nothing for a workflow that is not linked, so ClearPending and _RemoveWorkflow can call it
// without checking.
void BackgroundWorker::ReadyList::Remove(Workflow& workflow)
{
    if (!workflow.ready) {
        return;
    }
    (workflow.readyPrev ? workflow.readyPrev->readyNext : front) = workflow.readyNext;
    (workflow.readyNext ? workflow.readyNext->readyPrev : back) = workflow.readyPrev;
    workflow.readyPrev = nullptr;
    workflow.readyNext = nullptr;
    workflow.ready = false;
    --length;
}

BackgroundWorker::BackgroundWorker(const std::wstring& name) : BackgroundWorker(name, BackgroundWorkerSeams{})
{}

BackgroundWorker::BackgroundWorker(const std::wstring& name, BackgroundWorkerSeams seams)
    : _name(name), _seams(std::move(seams)), _statistic(L"STATISTICS: BgWorker: " + name + L" (mks)")
{
    // The second argument is the number of microseconds in one clock tick, for example 0.001 at a
    // frequency of 1 GHz.
    _statistic.Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
    _spareWorkflows.reserve(kMaxSpareWorkflows);
}

// The threads go first, then the callers still inside Wait, which need _mutex to leave. Only then
// may the workflows be taken apart.
BackgroundWorker::~BackgroundWorker()
{
    StopThreads();
    WorkflowMap workflows;
    {
        std::unique_lock lock(_mutex);
        _waitersGone.wait(lock, [this] { return _waiters == 0; });
        // The list points into the map's nodes, so it is emptied together with the map.
        _readyList = ReadyList{};
        workflows.swap(_workflows);
    }
    // The jobs die outside the lock: their destructors may still call this pool, which is stopped.
}

void BackgroundWorker::StartThreads(std::uint64_t count)
{
    _StartThreads(count, false, DispatchOther, 0);
}

void BackgroundWorker::StartRealtimeThreads(std::uint64_t count, DispatchClass dispatchClass,
                                            std::int32_t priority)
{
    _StartThreads(count, true, dispatchClass, priority);
}

void BackgroundWorker::_StartThreads(std::uint64_t count, bool realtime, DispatchClass dispatchClass,
                                     std::int32_t priority)
{
    // Keeps starts and joins apart, because both change _threads. It is a separate mutex from
    // _mutex, which the workers need.
    std::lock_guard control(_controlMutex);
    if (_started.load(std::memory_order_acquire)) {
        return;
    }
    _started.store(true, std::memory_order_release);
    // Must be cleared before the threads are made, or they would see the old request and end at
    // once.
    _stopRequested.store(false, std::memory_order_release);
    _threads.clear();
    {
        // Jobs left queued by the last stop run at once.
        std::lock_guard lock(_mutex);
        if (_readyList.length != 0) {
            _workAvailable.store(true, std::memory_order_relaxed);
        }
    }
    _threads.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        _threads.emplace_back([this, i, realtime, dispatchClass, priority] {
            _WorkerLoop(static_cast<unsigned>(i), realtime, dispatchClass, priority);
        });
    }
}

void BackgroundWorker::StopThreads()
{
    if (_OnPoolThread()) {
        _LogRefusal(L"StopThreads called from a pool thread would join itself: refused");
        return;
    }
    _stopRequested.store(true, std::memory_order_release);
    {
        std::lock_guard lock(_mutex);
        // Notified under the lock, because a worker holds it from its check of the stop request
        // until it sleeps. A worker that missed the request is therefore already waiting and gets
        // this call.
        _condition.notify_all();
    }
    {
        std::lock_guard control(_controlMutex);
        for (std::thread& thread : _threads) {
            // Joined without holding _mutex, which the workers take to finish their batches.
            thread.join();
        }
        _threads.clear();
        _started.store(false, std::memory_order_release);
    }
    // No thread is left to end the batches they wait for. Wait checks the stop request under this lock,
    // so no caller starts waiting after this.
    std::lock_guard lock(_mutex);
    // Only the waiters are let go. Entries and their queued jobs stay in the map and the ready
    // list for the next start.
    for (auto& [id, workflow] : _workflows) {
        if (workflow.waitHandle) {
            _Release(workflow.waitHandle);
            workflow.waitHandle.reset();
        }
    }
}

void BackgroundWorker::AddJob(std::uint64_t workflow, Job&& job)
{
    if (!_started.load(std::memory_order_acquire) || _stopRequested.load(std::memory_order_acquire) || !job) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        auto found = _workflows.find(workflow);
        if (found == _workflows.end()) {
            if (!_spareWorkflows.empty()) {
                WorkflowMap::node_type node = std::move(_spareWorkflows.back());
                _spareWorkflows.pop_back();
                // A key can be changed only while its node is outside the map. The reused node
                // also brings the capacity of its old job vector.
                node.key() = workflow;
                found = _workflows.insert(std::move(node)).position;
            } else {
                found = _workflows.try_emplace(workflow).first;
            }
            // A reused node still carries the id of the workflow it served before.
            found->second.id = workflow;
        }
        Workflow& entry = found->second;
        // A running workflow is linked too when it gets its first new job. _TakeRunnable passes
        // over it until its current batch has ended.
        if (entry.pending.empty() && !entry.ready) {
            _readyList.PushBack(entry);
        }
        entry.pending.push_back(std::move(job));
        // A running workflow needs no call: its own worker searches the ready list again after the
        // batch and finds the new jobs.
        if (!entry.running) {
            _workAvailable.store(true, std::memory_order_relaxed);
            // A busy worker looks for work when its batch ends, and so does one already called: only
            // a sleeping worker nobody has called yet needs a call.
            if (_idleWorkers > _wakesInFlight) {
                // With two workers asleep, two jobs for idle workflows call one worker each. A
                // third job that arrives before either has woken calls nobody, as the two will
                // find it in the list.
                ++_wakesInFlight;
                wake = true;
            }
        }
    }
    if (wake) {
        // Called after the lock is released, so the woken worker does not run straight into a held
        // mutex.
        _condition.notify_one();
    }
}

void BackgroundWorker::Wait(std::uint64_t workflow, bool)
{
    if (!_started.load(std::memory_order_acquire) || _stopRequested.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock lock(_mutex);
    if (_stopRequested.load(std::memory_order_acquire)) {
        return;
    }
    const auto found = _workflows.find(workflow);
    if (found == _workflows.end()) {
        return;
    }
    Workflow& entry = found->second;
    if (entry.running || !entry.pending.empty()) {
        // Only a job waiting for its own workflow is refused. A job may wait for another workflow
        // or another pool, and outside a batch t_workflow does not count.
        if (t_pool == this && t_inBatch && t_workflow == workflow) {
            lock.unlock();
            _LogRefusal(L"Wait for workflow " + std::to_wstring(workflow) +
                        L" called from one of its own jobs would never end: returned at once");
            return;
        }
        // All callers waiting for one workflow share one handle and are released together.
        if (!entry.waitHandle) {
            entry.waitHandle = std::make_shared<WaitHandle>();
        }
        // Held here: the workflow and its reference to the handle go away when it is released.
        const std::shared_ptr<WaitHandle> handle = entry.waitHandle;
        handle->done = false;
        ++_waiters;
        // The wait gives up _mutex, so workers can go on. Jobs added meanwhile prolong it, since
        // the handle is released only when the whole entry is removed or the pool stops.
        handle->condition.wait(lock, [&] { return handle->done; });
        if (--_waiters == 0) {
            _waitersGone.notify_all();
        }
        return;
    }
    // Reached only by an entry that neither runs nor has jobs. The worker loop and ClearPending
    // remove such entries under the same lock that makes them idle, so this one is logged and
    // removed here.
    std::wstring record =
        L"ASSERT(!L\"Workflow should have been deleted in the worker thread\") Method=Wait File='";
    record += kBackgroundWorkerSource;
    record += L"' Line=250";
    _RemoveWorkflow(found);
    lock.unlock();
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(record), 0);
    }
}

void BackgroundWorker::ClearPending(std::uint64_t workflow)
{
    std::vector<Job> dropped;
    {
        std::lock_guard lock(_mutex);
        const auto found = _workflows.find(workflow);
        if (found == _workflows.end()) {
            return;
        }
        Workflow& entry = found->second;
        // Jobs of a running batch are not touched, because the worker has already swapped them
        // into its own vector.
        dropped.swap(entry.pending);
        _readyList.Remove(entry);
        // A running entry must stay, since its worker holds a pointer to it. That worker removes
        // it when the batch ends and no new jobs have come.
        if (!entry.running) {
            _RemoveWorkflow(found);
        }
    }
    // Destroyed unrun and outside the lock: a job's destructor may call this pool.
}

// Uses its own mutex, so jobs can be reported without the pool's lock. _WriteReport takes this
// mutex while holding _mutex, so code holding this one must never ask for _mutex.
void BackgroundWorker::AddError(const std::wstring_view& text)
{
    std::lock_guard lock(_errorsMutex);
    const auto found = _errors.find(text);
    if (found != _errors.end()) {
        ++found->second;
    } else {
        _errors.emplace(std::wstring(text), 1u);
    }
}

// Sleeps until work is flagged, then takes one workflow after another until none is runnable. The
// lock is held throughout except while sleeping and while the jobs of a batch run.
void BackgroundWorker::_WorkerLoop(unsigned index, bool realtime, DispatchClass dispatchClass,
                                   std::int32_t priority)
{
    t_pool = this;
    pthread_setname_np(pthread_self(), ThreadName(_name, index).c_str());
    if (realtime) {
        const std::int64_t code = _seams.makeRealtime
                                      ? _seams.makeRealtime(dispatchClass, priority)
                                      : MyThread::MakeCurrentThreadRealtime(dispatchClass, priority);
        if (code != 0) {
            // Logs itself here, when dropped.
            ErrInfo error("RealtimeThreadBody", __FILE__, __LINE__);
            error.ApiError(static_cast<std::uint32_t>(code), L"Can not set realtime priority");
        }
    }
    const std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
    if (log) {
        log->LogRecord(wstring_format(L"BgWorker: %ls: Thread %02u: Started", _name.c_str(), index), 1);
    }

    std::vector<Job> batch;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> timings;
    std::unique_lock lock(_mutex, std::defer_lock);
    while (!_stopRequested.load(std::memory_order_acquire)) {
        lock.lock();
        bool leave = false;
        // Tested again after each wake-up, because another worker may have emptied the list before
        // this one got the lock.
        while (!_workAvailable.load(std::memory_order_relaxed)) {
            if (_stopRequested.load(std::memory_order_acquire)) {
                leave = true;
                break;
            }
            ++_idleWorkers;
            _condition.wait(lock);
            --_idleWorkers;
            // Spurious wake-ups and the stop notification also pass here, possibly with no call
            // outstanding. The test keeps the unsigned count from wrapping below 0.
            if (_wakesInFlight != 0) {
                --_wakesInFlight;
            }
            if (_stopRequested.load(std::memory_order_acquire)) {
                leave = true;
                break;
            }
        }
        if (leave) {
            lock.unlock();
            break;
        }
        // A worker that has finished a batch looks for the next one at once, stop request or not.
        for (;;) {
            Workflow* workflow = _TakeRunnable();
            if (workflow == nullptr) {
                // AddJob sets the flag under the same lock, so a job cannot slip in between the
                // failed search and this line. Workflows still running elsewhere are looked after
                // by their own workers.
                _workAvailable.store(false, std::memory_order_relaxed);
                lock.unlock();
                break;
            }
            _readyList.Remove(*workflow);
            // The batch is empty here, so the workflow receives an empty vector that still has the
            // capacity of an earlier batch.
            batch.swap(workflow->pending);
            // Set before the lock is dropped. It keeps other workers away from this workflow,
            // which is what keeps its jobs in order and one at a time.
            workflow->running = true;
            const std::uint64_t id = workflow->id;
            lock.unlock();

            t_inBatch = true;
            t_workflow = id;
            _RunBatch(batch, timings);
            t_inBatch = false;

            lock.lock();
            // The statistic is shared by all workers, so the times gathered without the lock are
            // added only now.
            for (const auto& [start, end] : timings) {
                _statistic.AddStep(static_cast<long>(start), static_cast<long>(end));
            }
            if (_minuteDetector.CheckMinue()) {
                _WriteReport();
            }
            // A running workflow is never removed by anyone else, so the entry is still there.
            if (workflow->pending.empty()) {
                _RemoveWorkflow(_workflows.find(id));
            } else {
                // If jobs arrived during the batch, AddJob has already linked the entry behind the
                // workflows queued before it, so those get their turn first.
                workflow->running = false;
            }
            // The jobs are already destroyed, so the batch is emptied without leaving the lock.
            batch.clear();
            timings.clear();
        }
    }

    if (log) {
        log->LogRecord(wstring_format(L"BgWorker: %ls: Thread %02u: Ended", _name.c_str(), index), 1);
    }
    t_pool = nullptr;
}

// Entries passed over are running workflows that have new jobs. A worker runs one workflow at a
// time, so the search passes over fewer entries than the pool has threads.
BackgroundWorker::Workflow* BackgroundWorker::_TakeRunnable()
{
    for (Workflow* workflow = _readyList.front; workflow != nullptr; workflow = workflow->readyNext) {
        if (!workflow->running && !workflow->pending.empty()) {
            return workflow;
        }
    }
    return nullptr;
}

void BackgroundWorker::_RunBatch(std::vector<Job>& batch,
                                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& timings)
{
    for (Job& job : batch) {
        const std::uint64_t start = hrt::GetClock();
        try {
            job();
        } catch (...) {
            // One failing job must not end the process nor the rest of its workflow.
            AddError(text::UTF8_UTF16(CurrentExceptionText()));
        }
        // A job that threw is timed as well. The time to destroy a job is not included.
        timings.emplace_back(start, hrt::GetClock());
        // Destroyed here, outside the pool's lock: a job's destructor may be slow or call the pool.
        job = nullptr;
    }
}

// Errors are listed after the statistic as lines such as "Error: timeout=3", counted since the
// previous report.
void BackgroundWorker::_WriteReport()
{
    std::wostringstream out;
    out << _statistic;
    std::wstring text = out.str();
    const std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
    const std::wstring lineEnd = log ? log->lineBreak : std::wstring(L"\r\n");
    {
        std::lock_guard lock(_errorsMutex);
        for (const auto& [error, count] : _errors) {
            text += lineEnd;
            text += L"Error: ";
            text += error;
            text += L'=';
            text += std::to_wstring(count);
        }
        // Cleared even when there is no log, so the counts do not pile up.
        _errors.clear();
    }
    if (log) {
        log->LogRecord(std::move(text));
    }
}

// Expects an entry without pending jobs, as all callers ensure. If the spare list is full the node
// is destroyed right here under _mutex, where a job's destructor must not run.
void BackgroundWorker::_RemoveWorkflow(WorkflowMap::iterator found)
{
    Workflow& entry = found->second;
    _readyList.Remove(entry);
    if (entry.waitHandle) {
        _Release(entry.waitHandle);
        entry.waitHandle.reset();
    }
    entry.running = false;
    // Extracting keeps the node and its vector's capacity alive for AddJob to reuse, where erasing
    // would free both.
    WorkflowMap::node_type node = _workflows.extract(found);
    if (_spareWorkflows.size() < kMaxSpareWorkflows) {
        _spareWorkflows.push_back(std::move(node));
    }
}

// Called under _mutex, the lock the waiters sleep with. Each waiter holds its own reference, so
// the entry may drop the handle straight afterwards.
void BackgroundWorker::_Release(const std::shared_ptr<WaitHandle>& handle)
{
    handle->done = true;
    handle->condition.notify_all();
}

bool BackgroundWorker::_OnPoolThread() const
{
    return t_pool == this;
}

void BackgroundWorker::_LogRefusal(const std::wstring& what) const
{
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(L"BgWorker: " + _name + L": " + what, 0);
    }
}

}  // namespace os
