// src/core/base_brain.h
#pragma once

#include "common/err_info.h"
#include "common/fs/folder_lock.h"
#include "core/base_brain_config.h"
#include "core/base_controller.h"
#include "core/event.h"
#include "core/event_queue.h"
#include "core/redundancy_control.h"
#include "core/watch_dog.h"
#include "peer/server_operation_state.h"
#include "peer/server_redundancy_config.h"
#include "runtime/metrics/family.h"
#include "storage/key_storage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class DurStatistic;
class IDebugLog;
class IHardwareComputation;
class StatisticCollector;

namespace cmn {
class SimpleTimerCb;
}

namespace Storage {
class IKeyStorageFiler;
class IStorageFileIo;
class KeyStorageLogger;
}  // namespace Storage

namespace Core {

class NetController;

// What a brain is built from.
struct BaseBrainInfo
{
    DefaultBaseBrainConfig default_config;
    // Empty: the process environment's working path.
    std::wstring root_path;
    std::wstring storage_folder = L"storage";
    std::wstring edit_folder = L"storage-edit";
    // Suppresses the new-second, new-minute and new-hour events.
    bool disable_time_events = false;
    // Init deletes every value after loading the storage.
    bool delete_all_values_on_init = false;
    // Init writes these in one batch.
    std::vector<Storage::SetValuesArgItem> initial_values;

    std::wstring GetStorageRootPath() const;
    std::wstring GetStoragePath() const;
};

// What a brain takes from its surroundings; tests replace the clocks and shorten the waits.
struct BaseBrainSeams
{
    // Milliseconds since 1970-01-01 UTC for the one-second tick; the system clock when empty.
    std::function<int64_t()> wallClockMs;
    // Called instead of arming the one-second timer, with the delay in milliseconds, when set.
    std::function<void(unsigned)> armSecondTimer;
    WatchDogClock watchDogClock;
    // How long DoVoidFuncSync waits for the brain thread to take its job.
    std::chrono::milliseconds replyTimeout = std::chrono::seconds(1000);
    // The files of the storage; durable files when empty.
    std::shared_ptr<Storage::IStorageFileIo> storageFileIo;
};

// What DoVoidFuncSync does with a job that the brain thread has not begun when the wait times out.
enum class AfterReplyTimeout
{
    // Never run it: it may refer to the caller's finished call.
    Drop,
    // Run it whenever the brain thread gets to it: it owns everything it touches.
    RunLater,
};

// What a brain call that may be refused came to.
enum class BrainCallResult
{
    Done,
    // No brain thread ran, or it stopped before it took the job: func did not run.
    NotRunning,
    // The reply timeout passed before the brain thread began the job: func will never run.
    TimedOut,
};

// The spine of the service: one event-queue thread, the brain thread, runs every event handler, the
// controllers' set-up and clean-up and every use of the key storage. Other threads reach it through
// events, DoVoidFuncSync / DoVoidFuncAsync and the proxy storage. Before Start and after Stop the
// brain-thread operations run on the calling thread, one at a time.
class BaseBrain : public Sync::IEventListener, public Sync::IEventSubscribe, public Sync::IEventSender
{
public:
    explicit BaseBrain(const BaseBrainInfo& info);
    BaseBrain(const BaseBrainInfo& info, BaseBrainSeams seams);
    BaseBrain(const BaseBrain&) = delete;
    BaseBrain& operator=(const BaseBrain&) = delete;
    ~BaseBrain() override;

    // The queue's entry for every queued event, on the brain thread.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

    virtual ErrInfo Init();
    // Clears the handlers, deletes the controllers in ascending id order, detaches the storage from
    // its files.
    virtual void Deinit();
    virtual ErrInfo Start();
    // Stops the watchdog, the tick and the queue, then runs the stop event's handlers on this thread.
    virtual void Stop();

    // Runs every handler of the event on the brain thread and returns after them; a handler's
    // exception reaches the caller.
    void FireSyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    Sync::EventHandlerId AddEventHandler(uint32_t id, Sync::EventHandler&& handler) override;
    // A handler removed while it runs finishes; it is destroyed once the dispatch has ended.
    bool RemoveEventHandler(const Sync::EventHandlerId& handlerId) override;
    void FireSyncEvent(uint32_t id);
    void FireAsyncEvent(uint32_t id);

    // Runs func on the brain thread and returns once it has run; its exception is rethrown here. On the
    // brain thread, or while no brain thread runs, func runs at once on this thread. Returns false
    // only when the reply timeout passed before the brain thread began the job ("Reply timeout" is
    // logged); a job that has begun is always waited for.
    bool DoVoidFuncSync(const std::function<void()>& func, AfterReplyTimeout after = AfterReplyTimeout::Drop);
    // The same for threads that must never touch brain state themselves (request pools): while no brain
    // thread runs, before Start or during Stop, func is refused instead of run on this thread. On the
    // brain thread, and inside brain work, it runs at once.
    BrainCallResult TryDoVoidFuncSync(const std::function<void()>& func);
    void DoVoidFuncAsync(const std::function<void()>& func);
    // True on the brain thread and while no brain thread runs.
    bool IsBrainQueueThread() const;
    // Logs an ASSERT record when called off the brain thread; the caller goes on.
    void AssertBrainQueueThread() const;
    void SetStorageQueueThreadId(std::thread::id id);

    // Single-instance records live under their type id. Brain thread only.
    template <typename V> typename V::ConstPtr GetValueT() const
    {
        return V::Cast(_keyStorage->GetAnyTypeValue(V::GetStaticTypeId()));
    }
    template <typename V> typename V::ConstPtr GetValueT(const std::wstring& key) const
    {
        return V::Cast(_keyStorage->GetAnyTypeValue(key));
    }
    template <typename V>
    void SetValueT(std::shared_ptr<const V> value, std::shared_ptr<Storage::OperationInfo> info)
    {
        _keyStorage->SetAnyTypeValue(V::GetStaticTypeId(), std::move(value), std::move(info));
    }
    template <typename V>
    void SetValueT(const std::wstring& key, std::shared_ptr<const V> value,
                   std::shared_ptr<Storage::OperationInfo> info)
    {
        _keyStorage->SetAnyTypeValue(key, std::move(value), std::move(info));
    }
    // The same through the proxy, from any thread.
    template <typename V> typename V::ConstPtr GetValueProxyT() const
    {
        return V::Cast(_proxyStorage->GetAnyTypeValue(V::GetStaticTypeId()));
    }
    template <typename V> typename V::ConstPtr GetValueProxyT(const std::wstring& key) const
    {
        return V::Cast(_proxyStorage->GetAnyTypeValue(key));
    }
    template <typename V>
    void SetValueProxyT(std::shared_ptr<const V> value, std::shared_ptr<Storage::OperationInfo> info)
    {
        _proxyStorage->SetAnyTypeValue(V::GetStaticTypeId(), std::move(value), std::move(info));
    }
    template <typename V>
    void SetValueProxyT(const std::wstring& key, std::shared_ptr<const V> value,
                        std::shared_ptr<Storage::OperationInfo> info)
    {
        _proxyStorage->SetAnyTypeValue(key, std::move(value), std::move(info));
    }

    // Waits until the files hold every change made so far. Not on the brain thread: the file worker
    // may be waiting for it.
    bool SyncStorage();
    // OK when a value of the type under the key gets a file of its own; otherwise why not. Brain thread.
    ErrInfo CheckStorableInFiles(const std::wstring& typeId, const std::wstring& key) const;
    // The point in the files' write queue after every change made so far, for WaitStorageSynced. Brain
    // thread, right after the changes.
    uint64_t GetStorageSyncPoint() const;
    // OK once the files hold every change of the brain's storage made before the point; otherwise the
    // system error that kept them from it (ENOSPC for a full disk, ETIMEDOUT, ESHUTDOWN while stopping).
    // Not on the brain thread.
    ErrInfo WaitStorageSynced(uint64_t point, std::chrono::milliseconds timeout) const;
    // OK when the storage's folder takes a change: its last write did not fail for want of space, or a
    // small probe write succeeds now; otherwise the probe's system error (ENOSPC). Not on the brain thread.
    ErrInfo CheckStorageSpace() const;
    void ClearWholeKeyStorageAndFiles();
    bool IsStorageItemHasToBeSynchronized(const std::wstring& key) const;

    // Takes a controller under its id. Id 0 or an id in use: the controller is destroyed at once and
    // the result is null.
    BaseController* RegisterController(std::unique_ptr<BaseController> controller);
    // Null when no controller has the id. Brain thread only.
    BaseController* GetController(uint32_t id) const;
    // Registers a network controller under the id; null when the id is 0 or taken. The controller runs
    // from the start event to the stop event and keeps "NetworkState" current.
    NetController* CreateNetworkController(uint32_t id);

    // Errors, from any thread. SetError of a listed code and RemoveError of an unlisted one return
    // false and fire nothing.
    bool SetError(uint32_t code, const std::wstring& text);
    bool RemoveError(uint32_t code);
    void NotifyAboutError(uint32_t code, const std::wstring& text);
    std::map<uint32_t, std::wstring> GetErrorList() const;

    void InitStatistic();
    // The one-second tick, aligned to whole wall-clock seconds.
    void OnNewSecondTimer();

    // The storage itself: brain thread only.
    const std::shared_ptr<Storage::IKeyStorage>& GetKeyStorage() const { return _keyStorage; }
    // The storage for every other thread.
    const std::shared_ptr<Storage::IKeyStorage>& GetProxyStorage() const { return _proxyStorage; }
    metrics::Registry& GetMetrics() { return _metrics; }
    // Brain thread only.
    const std::shared_ptr<StatisticCollector>& GetStatisticCollector() const { return _statisticCollector; }
    const BaseBrainInfo& GetInfo() const { return _info; }

    // Redundancy state. The configuration and the operation state live under their type ids and are
    // made from their defaults on first use. These use the storage itself: brain thread only.
    Redundancy::ServerRedundancyConfigValue::ConstPtr GetRedundancyConfig();
    // The setters store a new value only when something changes, and return true when no configuration
    // was stored before, so that they made one.
    bool SetWholeRedundancyStruct(const Redundancy::ServerRedundancyConfig& config);
    bool SetServerRunningMode(Redundancy::ServerRunningMode mode);
    bool SetServerRedundancyRole(Redundancy::RedundancyRole role);
    // A null address or a port of 0 leaves that part as it is.
    bool SetRedundancyPeerLink(const wchar_t* addressA0, const wchar_t* addressA1, const wchar_t* addressB0,
                               const wchar_t* addressB1, uint32_t port);
    Redundancy::ServerOperationStateValue::ConstPtr GetServerOperationState();
    // From any thread; stores nothing.
    Redundancy::ServicesControl GetServicesControlState() const;
    // Brain thread only. StateDisconnected while no link-state source is attached.
    Redundancy::RedundancyConnectionState GetRedundancyMainLinkState() const;
    Redundancy::RedundancyConnectionState GetRedundancyReserveLinkState() const;
    // Queues event 110011 with the command. From any thread.
    void SendRedundancyControlCommand(Redundancy::RedundancyControlCmd command);
    // Empty detaches. From any thread.
    void SetRedundancyLinkStateSource(std::shared_ptr<IRedundancyLinkStateSource> source);

protected:
    // Walks the controllers in ascending id order. Brain thread only.
    const std::map<uint32_t, std::unique_ptr<BaseController>>& _GetControllers() const
    {
        return _controllers;
    }

    metrics::Registry _metrics;
    std::shared_ptr<IDebugLog> _log;
    std::wstring _storageRootPath;
    std::unique_ptr<Sync::IEventQueue> _eventQueue;
    std::unique_ptr<DurStatistic> _eventStatistic;
    std::shared_ptr<IHardwareComputation> _hardware;
    std::shared_ptr<StatisticCollector> _statisticCollector;
    std::unique_ptr<WatchDog> _watchDog;
    std::unique_ptr<cmn::SimpleTimerCb> _secondTimer;
    std::wstring _storagePath;
    std::shared_ptr<Storage::IKeyStorage> _keyStorage;
    std::shared_ptr<Storage::IKeyStorage> _proxyStorage;
    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    std::shared_ptr<Storage::KeyStorageLogger> _operationLogger;
    // -1 while the storage is not attached to the files.
    int64_t _filerHandle = -1;
    // Held from before the storage is read until it is detached.
    fs::FolderLock _storageLock;
    BaseBrainInfo _info;
    std::set<std::wstring> _excludedFromSync;

    // Stores a new configuration under the operation name when none of its type is stored (result
    // true) or when needsUpdate says the stored one must change (result false); modify edits the new
    // value, which starts as the defaults or as a copy of the stored one. Brain thread only.
    bool _CreateOrUpdateRedundancyConfig(
        const std::function<bool(const Redundancy::ServerRedundancyConfigValue::ConstPtr&)>& needsUpdate,
        const std::function<void(const Redundancy::ServerRedundancyConfigValue::Ptr&)>& modify,
        const std::wstring& operation);

private:
    struct EventHolder
    {
        uint64_t serial = 0;  // 0: removed
        std::shared_ptr<Sync::EventHandler> handler;
    };

    bool _OnQueueThread() const;
    // Posts func to the brain thread and waits; NotRunning when the queue discarded it unrun.
    BrainCallResult _PostAndWait(const std::function<void()>& func, AfterReplyTimeout after);
    void _Dispatch(const std::shared_ptr<Sync::Event>& event);
    void _ArmSecondTimer(unsigned ms);
    void _LogHandlerFailure(uint32_t eventId, const char* what) const;
    void _OnMinuteEventStatistics();
    void _OnMinuteHardwareStatistics();
    template <typename T> void _SetStatisticValue(const wchar_t* path, T value);

    // Holds the brain lock and marks this thread as running brain work, for the scope's life.
    class BrainWorkScope;

    const BaseBrainSeams _seams;
    // Serialises brain-thread work: held by the brain thread for each event and by callers that run
    // such work themselves while no brain thread runs.
    mutable std::recursive_mutex _brainMutex;
    // The thread that holds _brainMutex. Brain work it starts runs inline: posting it and waiting would
    // keep the lock from the brain thread.
    std::atomic<std::thread::id> _brainWorkThread{};

    // Brain-thread state.
    uint64_t _handlerSerial = 0;
    std::map<uint32_t, std::list<EventHolder>> _handlers;
    std::vector<std::shared_ptr<Sync::EventHandler>> _retiredHandlers;
    int _dispatchDepth = 0;
    // Set for the dispatch of one queued event: its handlers' failures are logged, not passed on.
    bool _containNextDispatch = false;
    std::map<uint32_t, std::unique_ptr<BaseController>> _controllers;
    NetController* _networkController = nullptr;

    std::mutex _tickMutex;
    bool _clockKnown = false;
    uint64_t _lastSecond = 0;
    uint64_t _lastMinute = 0;
    uint64_t _lastHour = 0;

    mutable std::mutex _errorsMutex;
    std::map<uint32_t, std::wstring> _errors;

    // Brain-thread state.
    std::shared_ptr<IRedundancyLinkStateSource> _redundancyLinkStateSource;
};

}  // namespace Core
