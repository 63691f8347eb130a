// src/core/base_brain.cpp
#include "core/base_brain.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "common/threads/timer.h"
#include "common/time/clock.h"
#include "core/key_storage_proxy.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/hardware_computation.h"
#include "runtime/statistics/statistic_collector.h"
#include "storage/key_storage_filer.h"
#include "storage/key_storage_logger.h"
#include "storage/key_storage_self_check.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <utility>

namespace Core {

namespace {

// Named in the assert record instead of __FILE__, which depends on where the build ran.
constexpr const wchar_t* kBaseBrainSource = L"src/core/base_brain.cpp";

// In the storage folder; no value file, so neither read nor swept as one.
constexpr wchar_t kStorageLockFileName[] = L"_instance.lock";

// Asks the environment for the log on each call and drops the text when there is none, so it also
// works outside a brain object.
void LogText(std::wstring text, int level)
{
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(text), level);
    }
}

// The meeting point of a DoVoidFuncSync caller and its job. Shared by both, so a job that runs after
// its caller stopped waiting still finds it.
struct SyncCall
{
    // Guards done, abandoned and dropped, and each write of started.
    std::mutex mutex;
    std::condition_variable signal;
    std::atomic<bool> started{false};  // written under the mutex, read without it by the job's own thread
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting before the job began
    bool dropped = false;    // the event went away unrun
    // Written by the job's thread before it sets done under the mutex, and read by the caller only
    // after it has seen done, so it needs no lock of its own.
    std::exception_ptr exception;
};

// Runs the job between two short locked sections. The first settles the race with a caller whose
// time is up: either the job sees abandoned, or the caller sees started and must wait for the end.
// The job itself runs unlocked, so the caller can wake at its deadline meanwhile.
void RunSyncJob(SyncCall& call, const std::function<void()>& job, bool runLate)
{
    bool skip = false;
    bool abandoned = false;
    {
        std::lock_guard lock(call.mutex);
        abandoned = call.abandoned;
        // An abandoned job may refer to locals of a caller that has returned, so it runs only when
        // that caller asked for RunLater. A job posted that way must own everything it uses.
        skip = abandoned && !runLate;
        call.started = true;
    }
    if (!skip) {
        try {
            job();
        } catch (...) {
            // Kept for the caller, which rethrows it in _PostAndWait. The log line below stands in
            // for that when the caller has already gone.
            call.exception = std::current_exception();
        }
    }
    {
        std::lock_guard lock(call.mutex);
        call.done = true;
    }
    call.signal.notify_all();
    if (skip) {
        LogText(L"BaseBrain: a job whose caller stopped waiting was not run", 0);
    } else if (abandoned && call.exception) {
        LogText(L"BaseBrain: a job whose caller stopped waiting threw", 0);
    }
}

// The event of one DoVoidFuncSync. When it is destroyed unrun (the queue discarded it) it tells the
// caller, who then stops waiting.
class SyncCallEvent final : public Sync::DoVoidFuncEvent
{
public:
    // The base is constructed before _call, so the lambda copies the pointer first and the member
    // then takes over the parameter.
    SyncCallEvent(std::shared_ptr<SyncCall> call, std::function<void()> job, bool runLate)
        : DoVoidFuncEvent([call, job = std::move(job), runLate] { RunSyncJob(*call, job, runLate); }),
          _call(std::move(call))
    {}
    ~SyncCallEvent() override
    {
        // The usual end, after the job ran on this thread: nothing to tell, no lock to contend for.
        if (_call->started.load(std::memory_order_relaxed)) {
            return;
        }
        {
            std::lock_guard lock(_call->mutex);
            // Tested again under the mutex, because the relaxed read above may miss a start made
            // on another thread. Only a job that surely never began is reported as dropped.
            if (_call->started) {
                return;
            }
            _call->dropped = true;
        }
        _call->signal.notify_all();
    }

private:
    std::shared_ptr<SyncCall> _call;
};

}  // namespace

// Marks the current thread as the one doing brain work while it holds the brain lock.
// DoVoidFuncSync reads that mark to run nested calls in place. The lock is recursive and the
// former mark is put back at the end, so scopes may nest on one thread: the inner one restores the
// outer one's id, and only the outermost restores the value from before.
class BaseBrain::BrainWorkScope
{
public:
    explicit BrainWorkScope(BaseBrain& brain)
        : _brain(brain), _lock(brain._brainMutex),
          _previous(brain._brainWorkThread.exchange(std::this_thread::get_id(), std::memory_order_relaxed))
    {}
    ~BrainWorkScope() { _brain._brainWorkThread.store(_previous, std::memory_order_relaxed); }
    BrainWorkScope(const BrainWorkScope&) = delete;
    BrainWorkScope& operator=(const BrainWorkScope&) = delete;

private:
    // The order of these members matters: the lock is taken before the mark is exchanged, and the
    // destructor's body restores the mark before the lock is released.
    BaseBrain& _brain;
    std::lock_guard<std::recursive_mutex> _lock;
    std::thread::id _previous;
};

// An empty root_path stands for the working path of the environment.
std::wstring BaseBrainInfo::GetStorageRootPath() const
{
    std::wstring path = root_path.empty() ? Environment()->GetWorkingPath() : root_path;
    return fs::EnsureNormalizedFilePath(path);
}

std::wstring BaseBrainInfo::GetStoragePath() const
{
    std::wstring path = fs::JoinPaths(GetStorageRootPath(), storage_folder);
    return fs::EnsureNormalizedFilePath(path);
}

BaseBrain::BaseBrain(const BaseBrainInfo& info) : BaseBrain(info, BaseBrainSeams{}) {}

// Only puts the parts together: the stored files are read in Init and the queue is started in
// Start. Both paths are computed from _info, so it has to be assigned before them.
BaseBrain::BaseBrain(const BaseBrainInfo& info, BaseBrainSeams seams) : _seams(std::move(seams))
{
    _log = Environment()->DebugLog();
    _eventQueue = Sync::EventQueueFactory::CreateEventQueue();
    _eventStatistic = std::make_unique<DurStatistic>(L"STATISTICS: BrainEvents (ms)");
    _hardware = CreateHardwareComputation();
    _statisticCollector = CreateStatisticCollector();
    _secondTimer = std::make_unique<cmn::SimpleTimerCb>([this] { OnNewSecondTimer(); });
    _keyStorage = Storage::CreateKeyStorageSelfCheck();
    _proxyStorage = Storage::CreateKeyStorageProxy(_keyStorage, *this);
    Storage::KeyStorageFilerSeams filerSeams;
    filerSeams.fileIo = _seams.storageFileIo;
    _filer = Storage::CreateKeyStorageFiler(std::move(filerSeams));
    _operationLogger = Storage::CreateKeyStorageLogger();
    _info = info;
    _excludedFromSync = Def_ItemsExcludedFronRedundancySync;
    _storageRootPath = _info.GetStorageRootPath();
    _storagePath = _info.GetStoragePath();
}

BaseBrain::~BaseBrain()
{
    // The watch dog and the timer refer back to this object, so both go before the queue and the
    // rest of the members they could reach.
    _watchDog.reset();
    _secondTimer->SyncDestroy();
    _secondTimer.reset();
    _eventQueue->Stop(false);
    // A brain torn down without Deinit must still not leave controllers or an attached storage behind.
    if (!_controllers.empty() || _filerHandle >= 0) {
        // From a destructor no override of a derived class can be reached, so the call names this
        // class's own version. After an earlier Deinit both tests above fail and it is not
        // repeated.
        BaseBrain::Deinit();
    }
    _eventQueue.reset();
    _eventStatistic.reset();
    if (_log) {
        _log->LogRecord(L"BaseBrain object deleted", 1);
    }
}

// The order of the steps carries the logic: the folder is locked before it is read, the
// configuration is read before the watch dog and the operation log that depend on it, and the
// handlers are added last. As long as the queue has no thread, the DoVoidFuncSync blocks run right
// here under the brain lock.
ErrInfo BaseBrain::Init()
{
    ErrInfo result("Init", __FILE__, __LINE__);
    // The factor turns clock ticks into milliseconds: with 1000000 ticks per second one tick
    // counts as 0.001 ms.
    _eventStatistic->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));
    std::string localeReport;
    text::CheckUtf8Locale(&localeReport);
    if (_log) {
        _log->LogRecord(std::string_view(localeReport));
    }
    InitStatistic();
    _eventQueue->AddListener(this);
    // The queue's thread reports its own id to the storage's thread check; Stop sets it back to
    // the empty id.
    _eventQueue->SetThreadStartedCallback([this] { SetStorageQueueThreadId(std::this_thread::get_id()); });

    const std::wstring backupFolder = fs::JoinPaths(_storagePath, L"backup");
    const std::wstring editFolder = fs::JoinPaths(_storageRootPath, _info.edit_folder);
    fs::FsPointer fileSystem;
    fileSystem->CreateDir(_storagePath.c_str());
    fileSystem->CreateDir(backupFolder.c_str());
    // Two instances on one folder would overwrite each other's files: the second stops here, before it
    // has read anything.
    ErrInfo locked = _storageLock.Lock(_storagePath, kStorageLockFileName);
    if (!locked.IsOk()) {
        locked.Silent();
        // EWOULDBLOCK means that the lock is held elsewhere, and only this ends Init. After
        // another failure, such as a file system without lock support, the brain logs it and
        // carries on.
        if (locked.GetErrorCode() == EWOULDBLOCK) {
            return result.StrError(L"BaseBrain: " + locked.GetErrorStr());
        }
        LogText(L"BaseBrain: the storage folder is not locked against a second instance: " +
                    locked.GetErrorTextShort(),
                0);
    }

    bool readOk = false;
    BaseBrainConfigValue::Ptr config;
    DoVoidFuncSync([&] {
        _filerHandle = _filer->AddKeyStorage(_keyStorage, _storagePath.c_str(), backupFolder.c_str(),
                                             editFolder.c_str(), _proxyStorage);
        readOk = _filer->ClearAndReadKeyStorage(_filerHandle);
        const auto stored = BaseBrainConfigValue::Cast(_keyStorage->GetAnyTypeValue(BaseBrainConfigTypeId));
        // Works on a clone, so filling in the defaults does not alter the stored value in place;
        // the completed copy is stored further down.
        config = stored ? stored->Clone() : BaseBrainConfigValue::CreateNewValue(BaseBrainConfig{});
        if (config) {
            config->SetDefaultValues(_info.default_config);
        }
    });
    if (!config) {
        // Detaches the filer and gives up the folder lock, which a failed Init would otherwise
        // keep.
        Deinit();
        return result.StrError(L"BaseBrainConfig is not registered");
    }
    // The permission to go on after a failed read comes from the configuration itself: from its
    // stored value if that one could be read, else from the defaults.
    if (!readOk && !config->GetIgnoreStorageReadFailure()) {
        Deinit();
        return result.StrError(L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED");
    }
    DoVoidFuncSync([&] { _keyStorage->SetAnyTypeValue(BaseBrainConfigTypeId, config, nullptr); });

    const uint32_t watchDogSec = config->GetWatchDogTimeoutSec();
    if (watchDogSec == 0) {
        if (_log) {
            _log->LogRecord(L"CoreWatchDog: Disabled", 1);
        }
    } else {
        _watchDog.reset();
        // A timeout other than 0 is raised to at least 10 seconds: 3 becomes 10, while 60 stays
        // 60.
        _watchDog = std::make_unique<WatchDog>(*this, std::max(watchDogSec, 10u), _seams.watchDogClock);
    }

    if (config->GetOperationLogEnabled()) {
        std::wstring folder = _storageRootPath + L"/operation_log";
        fs::EnsureNormalizedFilePath(folder);
        fileSystem->CreateDir(folder.c_str());
        Storage::KeyStorageLoggerInfo loggerInfo;
        loggerInfo.folder = folder;
        loggerInfo.name = L"operation_log";
        loggerInfo.retentionDays = config->GetOperationLogRetentionDays();
        loggerInfo.totalBytesLimit = config->GetOperationLogTotalBytesLimit();
        DoVoidFuncSync([&] { _operationLogger->AddKeyStorage(_keyStorage, loggerInfo); });
    }

    // Deleting comes first, so that the initial values survive it.
    DoVoidFuncSync([&] {
        if (_info.delete_all_values_on_init) {
            _keyStorage->DeleteAllValues();
        }
        if (!_info.initial_values.empty()) {
            _keyStorage->SetValues(_info.initial_values, nullptr);
        }
    });

    // This handler is what runs every posted job. Without it the event of a DoVoidFuncSync would
    // be destroyed unrun, and its caller would be told that the job was dropped.
    AddEventHandler(Sync::kDoVoidFuncEventId, [](const Sync::Event& event) {
        if (const auto* call = dynamic_cast<const Sync::DoVoidFuncEvent*>(&event)) {
            call->func();
        }
    });
    // The watch dog is fed by an event that passes through the queue, so a handler that blocks the
    // brain thread also stops the feeding.
    AddEventHandler(Sync::kNewSecondEventId, [this](const Sync::Event&) {
        if (_watchDog) {
            _watchDog->OnMainThreadActivity();
        }
    });
    AddEventHandler(Sync::kNewMinuteEventId, [this](const Sync::Event&) { _OnMinuteEventStatistics(); });
    AddEventHandler(Sync::kNewSecondEventId, [this](const Sync::Event&) { _hardware->CalculateCPU(); });
    AddEventHandler(Sync::kNewMinuteEventId, [this](const Sync::Event&) { _OnMinuteHardwareStatistics(); });
    return result;
}

// Drops the handlers and controllers as brain work, then detaches the files on the calling thread.
// It may run twice: the second time the lists are empty and the handle is -1.
void BaseBrain::Deinit()
{
    DoVoidFuncSync([this] {
        if (_dispatchDepth > 0) {
            // A walk is under way: mark instead of freeing the lists it walks.
            for (auto& [id, holders] : _handlers) {
                for (EventHolder& holder : holders) {
                    if (holder.serial != 0) {
                        holder.serial = 0;
                        // The function is moved aside rather than destroyed, since it may be the
                        // very one that is running this call.
                        _retiredHandlers.push_back(std::move(holder.handler));
                    }
                }
            }
        } else {
            _handlers.clear();
        }
        _networkController = nullptr;
        while (!_controllers.empty()) {
            // Each controller is taken out of the map before it is destroyed, so a destructor that
            // calls back into the brain finds a consistent map without itself.
            auto node = _controllers.extract(_controllers.begin());
            node.mapped().reset();
        }
    });
    // Not under the brain lock: detaching joins the file worker, which may be waiting for that lock.
    if (_filerHandle >= 0) {
        _filer->RemoveKeyStorage(_filerHandle);
        _filerHandle = -1;
    }
    // Unlocked only after the filer is detached, so that no second instance can take the folder
    // while this one's file worker still uses it.
    _storageLock.Unlock();
}

ErrInfo BaseBrain::Start()
{
    ErrInfo result("Start", __FILE__, __LINE__);
    // The queue starts before the events are posted, and the watch dog comes last, when the queue
    // that feeds it is already running.
    _eventQueue->Start();
    FireAsyncEvent(Sync::kStartEventId);
    OnNewSecondTimer();
    if (_watchDog) {
        _watchDog->Start();
    }
    return result;
}

void BaseBrain::Stop()
{
    // Stopped first: once the second events cease, it would take the silence for a hang.
    if (_watchDog) {
        _watchDog->Stop();
    }
    _secondTimer->SyncDestroy();
    // A destroyed timer can not be armed again; a fresh one lets a later Start tick.
    _secondTimer = std::make_unique<cmn::SimpleTimerCb>([this] { OnNewSecondTimer(); });
    _eventQueue->Stop(true);
    SetStorageQueueThreadId(std::thread::id());
    // Every controller must get to clean up, so one failing handler does not stop the others.
    const auto stopEvent = std::make_shared<Sync::Event>(Sync::kStopEventId);
    DoVoidFuncSync([&] {
        // The queue no longer has a thread, so FireSyncEvent goes through DoVoidFuncSync again,
        // which recognises this thread by its brain work mark and dispatches in place. That
        // dispatch consumes the flag.
        _containNextDispatch = true;
        FireSyncEvent(stopEvent);
        _containNextDispatch = false;
    });
}

// Entry point for everything the queue delivers. The brain lock is held for the whole event, which
// keeps out work that other threads run in place under BrainWorkScope.
void BaseBrain::OnEvent(const std::shared_ptr<Sync::Event>& event)
{
    if (!event) {
        return;
    }
    BrainWorkScope scope(*this);
    _eventStatistic->Begin(static_cast<long>(hrt::GetClock()));
    // Makes the dispatch below catch the exceptions of each handler separately, so one failure
    // does not keep the next handler from its turn. The catch blocks here take what is thrown
    // outside a handler.
    _containNextDispatch = true;
    try {
        FireSyncEvent(event);
    } catch (const std::exception& e) {
        _LogHandlerFailure(event->id, e.what());
    } catch (...) {
        _LogHandlerFailure(event->id, "unknown exception");
    }
    _containNextDispatch = false;
    _retiredHandlers.clear();
    _eventStatistic->End(static_cast<long>(hrt::GetClock()));
}

// Returns after the handlers have run when called on the queue's thread. From another thread the
// dispatch travels as a job inside a DoVoidFuncEvent; that outer event has already consumed the
// containment flag, so a handler's exception leaves the inner dispatch, is kept in the SyncCall
// and is rethrown to the caller here.
void BaseBrain::FireSyncEvent(const std::shared_ptr<Sync::Event>& event)
{
    if (!event) {
        return;
    }
    if (_OnQueueThread()) {
        _Dispatch(event);
        return;
    }
    DoVoidFuncSync([&] { _Dispatch(event); });
}

void BaseBrain::FireAsyncEvent(const std::shared_ptr<Sync::Event>& event)
{
    _eventQueue->OnEvent(event);
}

void BaseBrain::FireSyncEvent(uint32_t id)
{
    FireSyncEvent(std::make_shared<Sync::Event>(id));
}

void BaseBrain::FireAsyncEvent(uint32_t id)
{
    FireAsyncEvent(std::make_shared<Sync::Event>(id));
}

Sync::EventHandlerId BaseBrain::AddEventHandler(uint32_t id, Sync::EventHandler&& handler)
{
    Sync::EventHandlerId result;
    auto shared = std::make_shared<Sync::EventHandler>(std::move(handler));
    DoVoidFuncSync([&] {
        // Serials are counted up before use, because 0 marks a removed holder and an id that names
        // no handler.
        result = Sync::EventHandlerId{id, ++_handlerSerial};
        _handlers[id].push_back(EventHolder{result.serial, std::move(shared)});
    });
    return result;
}

bool BaseBrain::RemoveEventHandler(const Sync::EventHandlerId& handlerId)
{
    if (handlerId.serial == 0) {
        return false;
    }
    bool removed = false;
    DoVoidFuncSync([&] {
        const auto found = _handlers.find(handlerId.event_id);
        if (found == _handlers.end()) {
            return;
        }
        auto& holders = found->second;
        const auto holder = std::find_if(holders.begin(), holders.end(),
                                         [&](const EventHolder& h) { return h.serial == handlerId.serial; });
        if (holder == holders.end()) {
            return;
        }
        removed = true;
        if (_dispatchDepth == 0) {
            holders.erase(holder);
            return;
        }
        // A walk may be at this holder: it leaves the list at the next dispatch of its id.
        holder->serial = 0;
        // The walk skips a holder with serial 0, so when the first handler removes the third one,
        // the third is no longer called for the current event. Its function is freed when the
        // outermost walk ends.
        _retiredHandlers.push_back(std::move(holder->handler));
    });
    return removed;
}

void BaseBrain::_Dispatch(const std::shared_ptr<Sync::Event>& event)
{
    // Taken and cleared at once, so it applies to this walk alone. An event that a handler fires
    // from inside it is not contained, and its exceptions reach that handler.
    const bool contain = std::exchange(_containNextDispatch, false);
    const auto found = _handlers.find(event->id);
    if (found == _handlers.end()) {
        return;
    }
    // Handlers may be added during the walk: appending to a std::list leaves the iterator valid,
    // and adding other ids to the map does not move this list.
    std::list<EventHolder>& holders = found->second;
    struct DepthGuard
    {
        BaseBrain& brain;
        // Runs on an exception too. Without it the depth would never get back to 0, and removed
        // handlers would be kept for good.
        ~DepthGuard()
        {
            if (--brain._dispatchDepth == 0) {
                brain._retiredHandlers.clear();
            }
        }
    } depthGuard{*this};
    ++_dispatchDepth;
    // Holders appended by a handler are reached by this walk; only the outermost walk unlinks removed ones.
    for (auto it = holders.begin(); it != holders.end();) {
        if (it->serial == 0) {
            // An inner walk over the same id must step over the marked holder, because the outer
            // walk's iterator may be standing on it. At depth 1 there is no other walk, so it can
            // be unlinked.
            it = _dispatchDepth == 1 ? holders.erase(it) : std::next(it);
            continue;
        }
        // Keeps the function alive while it runs, even when it removes itself.
        const std::shared_ptr<Sync::EventHandler> handler = it->handler;
        // Uncontained, the first exception ends the walk, and the handlers after it are not called
        // for this event.
        if (!contain) {
            (*handler)(*event);
        } else {
            try {
                (*handler)(*event);
            } catch (const std::exception& e) {
                _LogHandlerFailure(event->id, e.what());
            } catch (...) {
                _LogHandlerFailure(event->id, "unknown exception");
            }
        }
        ++it;
    }
}

void BaseBrain::_LogHandlerFailure(uint32_t eventId, const char* what) const
{
    LogText(L"BaseBrain: a handler of event " + std::to_wstring(eventId) + L" failed: " +
                text::UTF8_UTF16(what),
            0);
}

// Runs func as brain work and returns true once it has run. On the queue's thread, or inside brain
// work, it runs in place, as waiting for the own thread would never end. Without a queue thread it
// runs here under the brain lock; otherwise it is posted and awaited. False means that it had not
// begun by the deadline or was discarded; after a timeout with RunLater it may still run.
bool BaseBrain::DoVoidFuncSync(const std::function<void()>& func, AfterReplyTimeout after)
{
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id queueThread = _eventQueue->GetQueueThreadId();
    // Relaxed order is enough for the mark: it can equal this thread's id only if this thread
    // stored it.
    if (queueThread == self || _brainWorkThread.load(std::memory_order_relaxed) == self) {
        func();
        return true;
    }
    if (queueThread == std::thread::id()) {
        BrainWorkScope scope(*this);
        func();
        return true;
    }
    switch (_PostAndWait(func, after)) {
    case BrainCallResult::Done:
        return true;
    case BrainCallResult::TimedOut:
        return false;
    case BrainCallResult::NotRunning:
        break;
    }
    // Discarded by a stopping queue: from now on such work runs on the calling thread.
    if (_eventQueue->GetQueueThreadId() == std::thread::id()) {
        // This is the job's first run, not a repetition: NotRunning is returned only for an event
        // that was destroyed before its job began.
        BrainWorkScope scope(*this);
        func();
        return true;
    }
    LogText(L"BaseBrain: a job for the brain thread was discarded unrun", 0);
    return false;
}

// Differs from DoVoidFuncSync in what happens without a queue thread: the caller gets NotRunning
// and func is left alone, instead of being run on the calling thread.
BrainCallResult BaseBrain::TryDoVoidFuncSync(const std::function<void()>& func)
{
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id queueThread = _eventQueue->GetQueueThreadId();
    if (queueThread == self || _brainWorkThread.load(std::memory_order_relaxed) == self) {
        func();
        return BrainCallResult::Done;
    }
    if (queueThread == std::thread::id()) {
        return BrainCallResult::NotRunning;
    }
    // A queue that stops after the test above discards the job (or refuses it once closed), which
    // comes back as NotRunning: the job never runs here.
    return _PostAndWait(func, AfterReplyTimeout::Drop);
}

// Posts the job and blocks until it is done, dropped or late. The time limit covers only the wait
// for the start: a job that has begun by the deadline is awaited without limit, since it may be
// using the caller's locals. An exception of the job is rethrown here.
BrainCallResult BaseBrain::_PostAndWait(const std::function<void()>& func, AfterReplyTimeout after)
{
    auto call = std::make_shared<SyncCall>();
    // The caller keeps no reference to the event, so an event the queue discards reports at once.
    FireAsyncEvent(std::make_shared<SyncCallEvent>(call, func, after == AfterReplyTimeout::RunLater));
    std::unique_lock lock(call->mutex);
    const auto deadline = std::chrono::steady_clock::now() + _seams.replyTimeout;
    if (!call->signal.wait_until(lock, deadline, [&] { return call->done || call->dropped; })) {
        if (!call->started) {
            // Set under the mutex that RunSyncJob takes before it starts, so the job can not begin
            // unnoticed between the test above and this mark.
            call->abandoned = true;
            lock.unlock();
            ErrInfo timeout("DoVoidFuncSync", __FILE__, __LINE__);
            timeout.StrError(L"Reply timeout");
            return BrainCallResult::TimedOut;
        }
        // A job that has begun may use the caller's data until it ends.
        call->signal.wait(lock, [&] { return call->done; });
    }
    // The wait ended without done, so the event was dropped before its job started.
    if (!call->done) {
        return BrainCallResult::NotRunning;
    }
    if (call->exception) {
        // Taken out, so the exception dies on this thread and not later with the job's state.
        std::exception_ptr exception = std::exchange(call->exception, nullptr);
        lock.unlock();
        std::rethrow_exception(exception);
    }
    return BrainCallResult::Done;
}

// Returns at once with a copy of func in the queue, so whatever func refers to must live until it
// has run. Nobody waits for the outcome: an exception is caught by the contained dispatch and
// logged.
void BaseBrain::DoVoidFuncAsync(const std::function<void()>& func)
{
    FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(func));
}

bool BaseBrain::_OnQueueThread() const
{
    return _eventQueue->GetQueueThreadId() == std::this_thread::get_id();
}

// Also true while the queue has no thread, when brain work is done on the calling thread;
// _OnQueueThread is false in that case.
bool BaseBrain::IsBrainQueueThread() const
{
    const std::thread::id queueThread = _eventQueue->GetQueueThreadId();
    return queueThread == std::thread::id() || queueThread == std::this_thread::get_id();
}

// Only writes a log record on a violation; the caller continues.
void BaseBrain::AssertBrainQueueThread() const
{
    if (IsBrainQueueThread()) {
        return;
    }
    std::wstring record =
        L"ASSERT(brain_queue_thread_id == std::thread::id() || "
        L"brain_queue_thread_id == std::this_thread::get_id()) Method=AssertBrainQueueThread File='";
    record += kBaseBrainSource;
    record += L"' Line=";
    record += std::to_wstring(__LINE__);
    LogText(std::move(record), 0);
}

void BaseBrain::SetStorageQueueThreadId(std::thread::id id)
{
    if (auto* selfCheck = dynamic_cast<Storage::KeyStorageSelfCheck*>(_keyStorage.get())) {
        selfCheck->SetStorageQueueThreadId(id);
    }
}

bool BaseBrain::SyncStorage()
{
    // Without a filer there is nothing to wait for, which counts as synchronized.
    return _filer ? _filer->WaitSync() : true;
}

ErrInfo BaseBrain::CheckStorableInFiles(const std::wstring& typeId, const std::wstring& key) const
{
    if (!_filer || _filerHandle < 0) {
        // With no files attached no name can be refused, so the untouched result is returned.
        return ErrInfo("CheckStorableInFiles", __FILE__, __LINE__);
    }
    return _filer->CheckFileName(_filerHandle, typeId, key);
}

// Meant to be paired with WaitStorageSynced: the number taken here is the point to wait for there.
uint64_t BaseBrain::GetStorageSyncPoint() const
{
    return _filer ? _filer->GetSyncPoint() : 0;
}

ErrInfo BaseBrain::WaitStorageSynced(uint64_t point, std::chrono::milliseconds timeout) const
{
    if (!_filer) {
        return ErrInfo("WaitStorageSynced", __FILE__, __LINE__);
    }
    return _filer->WaitSyncPoint(_filerHandle, point, timeout);
}

ErrInfo BaseBrain::CheckStorageSpace() const
{
    if (!_filer || _filerHandle < 0) {
        return ErrInfo("CheckStorageSpace", __FILE__, __LINE__);
    }
    return _filer->CheckSpace(_filerHandle);
}

void BaseBrain::ClearWholeKeyStorageAndFiles()
{
    if (_filer) {
        _filer->ClearKeyStorage(_filerHandle);
    }
}

bool BaseBrain::IsStorageItemHasToBeSynchronized(const std::wstring& key) const
{
    // Keys count as synchronized unless they are in the exclusion set, which the constructor
    // fills.
    return _excludedFromSync.count(key) == 0;
}

// Takes ownership in every case: a controller with id 0 or a taken id is destroyed within the job
// and null is returned, while the one already registered stays.
BaseController* BaseBrain::RegisterController(std::unique_ptr<BaseController> controller)
{
    BaseController* registered = nullptr;
    DoVoidFuncSync([&] {
        if (!controller) {
            return;
        }
        const uint32_t id = controller->id;
        if (id == 0 || _controllers.count(id) != 0) {
            LogText(L"BaseBrain: controller " + std::to_wstring(id) + L" refused: its id is 0 or taken", 0);
            controller.reset();
            return;
        }
        // The plain pointer is read before the ownership moves into the map.
        registered = controller.get();
        _controllers.emplace(id, std::move(controller));
    });
    return registered;
}

// The brain keeps ownership, so the returned pointer must not be used after Deinit has destroyed
// the controllers.
BaseController* BaseBrain::GetController(uint32_t id) const
{
    const auto found = _controllers.find(id);
    return found == _controllers.end() ? nullptr : found->second.get();
}

}  // namespace Core
