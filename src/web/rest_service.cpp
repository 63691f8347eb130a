// src/web/rest_service.cpp
#include "web/rest_service.h"

#include "common/json/json_value.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "config/abonent_service_events.h"
#include "config/abonent_setup_rules.h"
#include "config/app_config.h"
#include "config/driver_addresses.h"
#include "config/driver_id.h"
#include "config/driver_validation.h"
#include "core/base_brain.h"
#include "net/host_lookup.h"
#include "storage/key_storage.h"
#include "web/json_array_text.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace quillon {

// The changes made over REST whose answers are still out, each key's in the order they were made, so
// that a change the disk refused goes back to what its key held before it: also when a later change of
// the key was made on top of it, which then goes back that far when it is undone itself.
struct UnansweredChanges
{
    struct Change
    {
        std::wstring key;
        std::shared_ptr<const Storage::ValueBase> before;  // null: the key was absent
        std::shared_ptr<const Storage::ValueBase> after;   // null: the change deleted it
    };
    using Changes = std::vector<std::shared_ptr<Change>>;

    // Brain thread: makes the change and lists every key it changed, the subscribers' own changes that
    // followed it included (the engine drops a removed driver's debug parameters).
    Changes Make(Storage::IKeyStorage& storage, const std::function<void()>& change)
    {
        std::vector<Storage::NotifyStruct> seen;
        const uint64_t id =
            storage.SubscribeAnyValueChanged([&seen](const std::vector<Storage::NotifyStruct>& batch) {
                seen.insert(seen.end(), batch.begin(), batch.end());
            });
        try {
            change();
        } catch (...) {
            storage.UnsubscribeValueChanged(id);
            throw;
        }
        storage.UnsubscribeValueChanged(id);
        Changes made;
        for (const auto& notified : seen) {
            const auto same = std::find_if(made.begin(), made.end(),
                                           [&](const auto& change) { return change->key == notified.key; });
            if (same == made.end()) {
                made.push_back(
                    std::make_shared<Change>(Change{notified.key, notified.oldValue, notified.newValue}));
            } else if ((*same)->after == notified.oldValue) {
                (*same)->after = notified.newValue;
            } else if ((*same)->before == notified.newValue) {
                // A subscriber's change is heard before the change it followed.
                (*same)->before = notified.oldValue;
            }
        }
        std::lock_guard lock(mutex);
        for (const auto& change : made) {
            byKey[change->key].push_back(change);
        }
        return made;
    }

    // The changes were answered and stay. Any thread.
    void Forget(const Changes& changes)
    {
        std::lock_guard lock(mutex);
        for (const auto& change : changes) {
            const auto found = byKey.find(change->key);
            if (found == byKey.end()) {
                continue;
            }
            std::erase(found->second, change);
            if (found->second.empty()) {
                byKey.erase(found);
            }
        }
    }

    // Brain thread: the values that undo the changes, as one batch for the storage.
    std::vector<Storage::SetValuesArgItem> Undo(const Storage::IKeyStorage& storage, const Changes& changes)
    {
        std::vector<Storage::SetValuesArgItem> items;
        std::lock_guard lock(mutex);
        for (const auto& change : changes) {
            const auto found = byKey.find(change->key);
            if (found == byKey.end()) {
                continue;
            }
            Changes& list = found->second;
            const auto at = std::find(list.begin(), list.end(), change);
            if (at == list.end()) {
                continue;
            }
            const auto next = std::next(at);
            if (next == list.end()) {
                // Unless a change from elsewhere has replaced it since: that one stands.
                if (storage.GetAnyTypeValue(change->key) == change->after) {
                    items.push_back({change->key, change->before});
                }
            } else if ((*next)->before == change->after) {
                (*next)->before = change->before;
            }
            list.erase(at);
            if (list.empty()) {
                byKey.erase(found);
            }
        }
        return items;
    }

    std::mutex mutex;
    std::map<std::wstring, Changes> byKey;
};

namespace {

// What a step leaves for its caller. Shared with the step, so a step the caller stopped waiting for
// never writes into a finished call.
template <typename T> struct StepOutcome
{
    ErrInfo error;
    T value{};
    // After the step's changes: what the reply waits for. 0 while the step changed nothing.
    uint64_t syncPoint = 0;
    // What the step changed, for an undo.
    UnansweredChanges::Changes made;
};

// The answer to a write that failed with the system error code.
void AnswerWriteFailure(uint32_t code, ErrInfo& result)
{
    switch (code) {
    case ENOSPC:
    case EDQUOT:
        result.GenericError(507, os::SystemErrCodeTextW(code));
        break;
    case ESHUTDOWN:
        result.GenericError(503, kServiceStoppingText);
        break;
    case ETIMEDOUT:
        result.GenericError(503, kNotStoredInTimeText);
        break;
    default:
        result.GenericError(500, os::SystemErrCodeTextW(code));
        break;
    }
}

constexpr wchar_t kFileTaken[] = L"Driver id has the file name of another stored record";

// File names are escaped, and two ids may share one: the later would be answered but never stored.
bool IsStorable(const Core::BaseBrain& brain, const std::wstring& id)
{
    ErrInfo named = brain.CheckStorableInFiles(DriverConfigTypeId, id);
    named.Silent();
    return named.IsOk();
}

template <typename T> cmn::ValueOrErrInfoBase<T> Finish(ErrInfo& result, StepOutcome<T>& outcome)
{
    if (!result.IsOk()) {
        return cmn::ValueOrErrInfoBase<T>(std::move(result));
    }
    if (!outcome.error.IsOk()) {
        return cmn::ValueOrErrInfoBase<T>(std::move(outcome.error));
    }
    return cmn::ValueOrErrInfoBase<T>(std::move(outcome.value));
}

// Copies of every record stored as StoredValue, in the storage's order.
template <typename Record, typename StoredValue>
std::vector<Record> CopyAll(const Storage::IKeyStorage& storage)
{
    std::vector<Record> out;
    storage.EnumerateValues<StoredValue>(
        [&](const std::wstring&, const typename StoredValue::ConstPtr& value) {
            out.push_back(static_cast<const Record&>(*value));
            return true;
        });
    return out;
}

bool IsDriverConfig(const std::shared_ptr<const Storage::ValueBase>& value)
{
    return value && value->GetTypeId() == DriverConfigValue::GetStaticTypeId();
}

const DriverConfig& AsConfig(const DriverConfig& config)
{
    return config;
}
const DriverConfig& AsConfig(const DriverConfigValue::ConstPtr& value)
{
    return *value;
}

// The reply text of a driver list in UTF-8; stored values write their DriverConfig form.
template <typename List> std::string DriverListText(const List& drivers)
{
    return text::UTF16_UTF8(JsonArrayText(drivers, [](const auto& driver, JSON::Value& json) {
        AsConfig(driver).DriverConfig::GetToJson(json);
    }));
}

// How long a change waits for a name another driver listens on that it is the first to look up, and how
// long an answer is kept: a name whose name server does not answer holds one change for a second, not
// every change of an RTP driver for the resolver's timeouts.
constexpr std::chrono::milliseconds kListenLookupLimit{1000};
constexpr std::chrono::milliseconds kListenLookupKeep{10000};

// Pool thread: the names stored drivers listen on, which step collects on the brain thread, as the cache
// knows or finds them, into hosts; nothing is asked of the brain for a configuration that listens nowhere.
// The checks on the brain thread read the table and look nothing up: a name without an answer, or stored
// since, is compared by its text.
template <typename Step>
void LookUpStoredListenHosts(Core::BaseBrain& brain, const DriverConfig& config, const Step& step,
                             Network::HostLookupCache& cache, Network::HostLookupTable& hosts,
                             ErrInfo& result)
{
    if (ListenPlaces(config).empty()) {
        return;
    }
    auto stored = std::make_shared<std::vector<std::wstring>>();
    step([stored, &brain,
          id = config.DriverId] { *stored = StoredListenAddresses(*brain.GetKeyStorage(), id); },
         result);
    std::vector<std::wstring> names;
    for (const std::wstring& name : Network::HostNamesOf(*stored)) {
        if (hosts.find(name) == hosts.end()) {
            names.push_back(name);
        }
    }
    hosts.merge(cache.LookUp(names, kListenLookupLimit));
}

// Pool thread: the configuration as it will be stored and started, the kind's repairs made; a 422 naming
// the member when it could never start, a 409 when two of its own listen places are one. Its host names
// are looked up into hosts first.
cmn::ValueOrErrInfoBase<DriverConfig> StorableDriver(const DriverConfig& config,
                                                     Network::HostLookupTable& hosts)
{
    ErrInfo result("StorableDriver", __FILE__, __LINE__);
    hosts = Network::LookUpHosts(Network::HostNamesOf(DriverAddressTexts(config)));
    const DriverCheckOptions options{&hosts, true};
    StartableDriverConfig checked = CheckAndRepairDriver(config, IsRunnableDriverKind, options);
    if (!checked.result.IsOk()) {
        checked.result.Silent();
        return cmn::ValueOrErrInfoBase<DriverConfig>(
            std::move(result.GenericError(422, checked.result.GetErrorStr())));
    }
    DriverConfig storable = checked.Running(config);
    if (ErrInfo own = CheckOwnListenPlaces(storable, &hosts); !own.IsOk()) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(std::move(own));
    }
    return cmn::ValueOrErrInfoBase<DriverConfig>(std::move(storable));
}

}  // namespace

// The serialised driver list and what keeps it current. The storage's subscriber holds it weakly, so a
// notification after the service has gone does nothing but remove the subscriber.
struct RestService::DriverListCache
{
    // One rebuild's result, shared by every request that waited for it. Plain data, not an ErrInfo:
    // several threads read it at once.
    struct Built
    {
        std::shared_ptr<const std::string> body;  // empty when the step failed
        uint32_t code = 0;
        std::wstring text;
    };

    struct Rebuild
    {
        std::promise<std::shared_ptr<const Built>> promise;
        std::shared_future<std::shared_ptr<const Built>> result = promise.get_future().share();
    };

    // Brain thread: a driver configuration changed, so the next request makes the list anew. A
    // rebuild under way stays with the requests that joined it before the change.
    void Invalidate()
    {
        std::shared_ptr<const std::string> dropped;
        std::lock_guard lock(mutex);
        ++generation;
        dropped = std::move(body);
        pending.reset();
    }

    // Ends a request's rebuild: keeps the list unless a change came after its step, and hands the
    // result to the requests that waited for it.
    void Finish(const std::shared_ptr<Rebuild>& rebuild, const std::shared_ptr<const Built>& built,
                uint64_t stepGeneration)
    {
        {
            std::lock_guard lock(mutex);
            if (pending == rebuild) {
                pending.reset();
            }
            if (built->body && generation == stepGeneration) {
                body = built->body;
            }
        }
        rebuild->promise.set_value(built);
    }

    // Brain thread: from now on every change of a driver configuration empties the cache.
    static void Subscribe(Storage::IKeyStorage& storage, const std::shared_ptr<DriverListCache>& cache)
    {
        auto id = std::make_shared<uint64_t>(0);
        std::weak_ptr<DriverListCache> weak = cache;
        Storage::IKeyStorage* owner = &storage;
        *id = storage.SubscribeAnyValueChanged(
            [weak, id, owner](const std::vector<Storage::NotifyStruct>& batch) {
                const auto alive = weak.lock();
                if (!alive) {
                    owner->UnsubscribeValueChanged(*id);
                    return;
                }
                for (const auto& change : batch) {
                    // Both sides: a key may change from or to a driver configuration.
                    if (IsDriverConfig(change.oldValue) || IsDriverConfig(change.newValue)) {
                        alive->Invalidate();
                        return;
                    }
                }
            });
        cache->subscription = *id;
        cache->subscribed = true;
    }

    std::mutex mutex;
    uint64_t generation = 0;                  // counts the notified changes
    std::shared_ptr<const std::string> body;  // empty: the next request makes it
    std::shared_ptr<Rebuild> pending;         // the rebuild later requests wait for

    // Brain thread only.
    bool subscribed = false;
    uint64_t subscription = 0;
};

RestService::RestService(Core::BaseBrain& brain, std::chrono::milliseconds storeTimeout)
    : _brain(brain), _storeTimeout(storeTimeout), _driverList(std::make_shared<DriverListCache>()),
      _unanswered(std::make_shared<UnansweredChanges>()),
      _listenHosts(std::make_shared<Network::HostLookupCache>(kListenLookupKeep))
{}

RestService::~RestService()
{
    // When this cannot run, the subscriber removes itself at the storage's next notification.
    try {
        Core::BaseBrain& brain = _brain;
        brain.DoVoidFuncSync([&brain, cache = _driverList] {
            if (cache->subscribed) {
                brain.GetKeyStorage()->UnsubscribeValueChanged(cache->subscription);
                cache->subscribed = false;
            }
        });
    } catch (...) {
        // Nothing to do in a destructor: the subscriber is harmless without the cache.
    }
}

std::shared_ptr<Storage::OperationInfo> createOperationInfo(const std::wstring& operationName,
                                                            const std::wstring& description)
{
    auto info = Storage::OperationInfo::Create();
    info->operationName = operationName;
    info->description = description;
    return info;
}

void RestService::_Step(const std::function<void()>& step, ErrInfo& result) const
{
    switch (_brain.TryDoVoidFuncSync(step)) {
    case Core::BrainCallResult::Done:
        return;
    case Core::BrainCallResult::NotRunning:
        result.GenericError(503, kServiceStoppingText);
        return;
    case Core::BrainCallResult::TimedOut:
        result.GenericError(503, L"Service did not answer in time");
        return;
    }
}

bool RestService::_HasSpace(ErrInfo& result) const
{
    ErrInfo space = _brain.CheckStorageSpace();
    if (space.IsOk()) {
        return true;
    }
    space.Silent();
    AnswerWriteFailure(space.GetErrorCode(), result);
    return false;
}

template <typename Outcome> void RestService::_AwaitStored(const Outcome& outcome, ErrInfo& result) const
{
    if (!result.IsOk() || outcome.syncPoint == 0) {
        _unanswered->Forget(outcome.made);
        return;
    }
    ErrInfo stored = _brain.WaitStorageSynced(outcome.syncPoint, _storeTimeout);
    if (stored.IsOk()) {
        _unanswered->Forget(outcome.made);
        return;
    }
    // The files' worker has logged the failure itself, once; a reply per request would repeat it.
    stored.Silent();
    AnswerWriteFailure(stored.GetErrorCode(), result);
    if (stored.GetErrorCode() == ESHUTDOWN) {
        // The service stops: the brain takes no more steps, so nothing can be undone.
        _unanswered->Forget(outcome.made);
        return;
    }
    // A disk that refused the change (507, 500) or did not take it in time (503): the answer says the
    // change failed, so nothing of it stays. The storage and its subscribers (the engine, the filer's
    // queue) go back to what they held before it; a disk that answers later writes the undone state.
    ErrInfo undone("_AwaitStored", __FILE__, __LINE__);
    Core::BaseBrain& brain = _brain;
    _Step(
        [&brain, unanswered = _unanswered, made = outcome.made] {
            Storage::IKeyStorage& storage = *brain.GetKeyStorage();
            std::vector<Storage::SetValuesArgItem> items = unanswered->Undo(storage, made);
            if (!items.empty()) {
                storage.SetValues(std::move(items),
                                  createOperationInfo(L"undoChange", L"Undo of a REST API change that could "
                                                                     L"not be written to disk"));
            }
        },
        undone);
    if (!undone.IsOk()) {
        // Not undone: the change stays to be written when the disk takes it, as a late one does.
        _unanswered->Forget(outcome.made);
        result = std::move(undone);
    }
}

cmn::ValueOrErrInfoBase<std::wstring> RestService::getVersion() const
{
    ErrInfo result("getVersion", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::wstring>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain] {
            if (const auto config =
                    AppConfigValue::Cast(brain.GetKeyStorage()->GetAnyTypeValue(AppConfigTypeId))) {
                outcome->value = config->DeviceVersion.BuildVersion;
            }
        },
        result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<std::vector<DriverConfig>> RestService::getDrivers()
{
    ErrInfo result("getDrivers", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::vector<DriverConfig>>>();
    Core::BaseBrain& brain = _brain;
    _Step([outcome,
           &brain] { outcome->value = CopyAll<DriverConfig, DriverConfigValue>(*brain.GetKeyStorage()); },
          result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<std::shared_ptr<const std::string>> RestService::getDriversJson()
{
    using Result = cmn::ValueOrErrInfoBase<std::shared_ptr<const std::string>>;
    using Built = DriverListCache::Built;
    DriverListCache& cache = *_driverList;

    // On the brain thread, and while none runs (503), the list is made by the step as it always was.
    if (_brain.IsBrainQueueThread()) {
        auto drivers = getDrivers();
        if (!drivers) {
            return Result(std::move(drivers.GetError()));
        }
        return Result(std::make_shared<const std::string>(DriverListText(drivers.GetValue())));
    }

    std::shared_ptr<DriverListCache::Rebuild> joined;
    std::shared_ptr<DriverListCache::Rebuild> mine;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.body) {
            return Result(cache.body);
        }
        if (cache.pending) {
            joined = cache.pending;
        } else {
            mine = std::make_shared<DriverListCache::Rebuild>();
            cache.pending = mine;
        }
    }
    if (joined) {
        const std::shared_ptr<const Built> built = joined->result.get();
        if (built->body) {
            return Result(built->body);
        }
        ErrInfo error("getDriversJson", __FILE__, __LINE__);
        return Result(std::move(error.GenericError(built->code, built->text)));
    }

    // This request makes the list: the records' current values and the change count they belong to,
    // taken in one step, so that a change after the step makes the result too old to keep.
    struct Snapshot
    {
        uint64_t generation = 0;
        std::vector<DriverConfigValue::ConstPtr> drivers;
    };
    ErrInfo result("getDriversJson", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<Snapshot>>();
    Core::BaseBrain& brain = _brain;
    auto built = std::make_shared<Built>();
    try {
        _Step(
            [outcome, &brain, cachePtr = _driverList] {
                Storage::IKeyStorage& storage = *brain.GetKeyStorage();
                if (!cachePtr->subscribed) {
                    DriverListCache::Subscribe(storage, cachePtr);
                }
                {
                    std::lock_guard lock(cachePtr->mutex);
                    outcome->value.generation = cachePtr->generation;
                }
                storage.EnumerateValues<DriverConfigValue>(
                    [&](const std::wstring&, const DriverConfigValue::ConstPtr& value) {
                        outcome->value.drivers.push_back(value);
                        return true;
                    });
            },
            result);
        if (result.IsOk()) {
            built->body = std::make_shared<const std::string>(DriverListText(outcome->value.drivers));
        } else {
            built->code = result.GetErrorCode();
            built->text = result.GetErrorStr();
        }
    } catch (const std::exception& e) {
        // The requests that joined this one must not wait forever.
        built->code = 500;
        built->text = text::UTF8_UTF16(e.what());
        cache.Finish(mine, built, 0);
        throw;
    }
    cache.Finish(mine, built, outcome->value.generation);
    if (!result.IsOk()) {
        return Result(std::move(result));
    }
    return Result(built->body);
}

cmn::ValueOrErrInfoBase<std::vector<DriverState>> RestService::getDriverStates()
{
    ErrInfo result("getDriverStates", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::vector<DriverState>>>();
    Core::BaseBrain& brain = _brain;
    _Step([outcome,
           &brain] { outcome->value = CopyAll<DriverState, DriverStateValue>(*brain.GetKeyStorage()); },
          result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<DriverConfig> RestService::getDriver(const std::wstring& id)
{
    ErrInfo result("getDriver", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<DriverConfig>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, id] {
            if (const auto stored = brain.GetValueT<DriverConfigValue>(id)) {
                outcome->value = *stored;
            } else {
                outcome->error =
                    ErrInfo("getDriver", __FILE__, __LINE__).GenericError(404, L"Driver not found");
            }
        },
        result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<DriverState> RestService::getDriverState(const std::wstring& id)
{
    ErrInfo result("getDriverState", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<DriverState>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, key = DriverState::GetStorageKey(id)] {
            if (const auto stored = brain.GetValueT<DriverStateValue>(key)) {
                outcome->value = *stored;
            } else {
                outcome->error = ErrInfo("getDriverState", __FILE__, __LINE__)
                                     .GenericError(404, L"Device state not found");
            }
        },
        result);
    return Finish(result, *outcome);
}

// What is stored must start: the rule the engine and the start-up walk apply. The names are looked up
// here, on the pool thread, into hosts, for the conflict check on the brain thread.
DriverConfigValue::Ptr RestService::_StorableDriverValue(const DriverConfig& config,
                                                         Network::HostLookupTable& hosts, ErrInfo& result)
{
    auto storable = StorableDriver(config, hosts);
    if (!storable) {
        result = std::move(storable.GetError());
        return nullptr;
    }
    if (!_HasSpace(result)) {
        return nullptr;
    }
    const auto step = [this](const std::function<void()>& work, ErrInfo& outcome) { _Step(work, outcome); };
    _listenHosts->Remember(hosts);
    LookUpStoredListenHosts(_brain, config, step, *_listenHosts, hosts, result);
    if (!result.IsOk()) {
        return nullptr;
    }
    DriverConfigValue::Ptr value = DriverConfigValue::CreateNewValue(storable.GetValue());
    if (!value) {
        throw std::logic_error("RestService: the driver configuration type is not registered");
    }
    return value;
}

cmn::ValueOrErrInfoBase<DriverConfig> RestService::createDriver(const DriverConfig& config)
{
    ErrInfo result("createDriver", __FILE__, __LINE__);
    // An empty id used to pass as a success that stored nothing.
    if (config.DriverId.empty()) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(
            std::move(result.GenericError(422, L"Driver id is empty")));
    }
    if (!IsPathSafeDriverId(config.DriverId)) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(
            std::move(result.GenericError(422, L"Invalid driver id")));
    }
    Network::HostLookupTable hosts;
    const DriverConfigValue::Ptr created = _StorableDriverValue(config, hosts, result);
    if (!created) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(std::move(result));
    }
    Core::BaseBrain& brain = _brain;
    auto outcome = std::make_shared<StepOutcome<DriverConfig>>();
    _Step(
        [outcome, &brain, created, hosts = std::move(hosts), unanswered = _unanswered] {
            const auto existing = brain.GetKeyStorage()->GetAnyTypeValue(created->DriverId);
            if (DriverConfigValue::Cast(existing)) {
                outcome->error = ErrInfo("createDriver", __FILE__, __LINE__)
                                     .GenericError(409, L"Driver with the same ID already exists");
                return;
            }
            // Another record under the key (AppConfig, a state) must not be replaced by a configuration.
            if (existing) {
                outcome->error = ErrInfo("createDriver", __FILE__, __LINE__)
                                     .GenericError(409, L"Driver id is used by another record");
                return;
            }
            if (!IsStorable(brain, created->DriverId)) {
                outcome->error = ErrInfo("createDriver", __FILE__, __LINE__).GenericError(409, kFileTaken);
                return;
            }
            if (ErrInfo taken = CheckListenConflict(*brain.GetKeyStorage(), *created, &hosts); !taken) {
                outcome->error = std::move(taken);
                return;
            }
            outcome->made = unanswered->Make(*brain.GetKeyStorage(), [&] {
                brain.SetValueT<DriverConfigValue>(created->DriverId, created, nullptr);
            });
            outcome->value = *created;
            outcome->syncPoint = brain.GetStorageSyncPoint();
        },
        result);
    _AwaitStored(*outcome, result);
    return Finish(result, *outcome);
}

ErrInfo RestService::changeDriver(const DriverConfig& config)
{
    ErrInfo result("changeDriver", __FILE__, __LINE__);
    if (!IsPathSafeDriverId(config.DriverId)) {
        return result.GenericError(422, L"Invalid driver id");
    }
    Network::HostLookupTable hosts;
    const DriverConfigValue::Ptr changed = _StorableDriverValue(config, hosts, result);
    if (!changed) {
        return result;
    }
    Core::BaseBrain& brain = _brain;
    auto outcome = std::make_shared<StepOutcome<bool>>();
    _Step(
        [outcome, &brain, changed, hosts = std::move(hosts), unanswered = _unanswered] {
            const auto& storage = brain.GetKeyStorage();
            if (!storage->GetValue<DriverConfigValue>(changed->DriverId)) {
                outcome->error =
                    ErrInfo("changeDriver", __FILE__, __LINE__).GenericError(400, L"Driver doesn't exist");
                return;
            }
            if (!IsStorable(brain, changed->DriverId)) {
                outcome->error = ErrInfo("changeDriver", __FILE__, __LINE__).GenericError(409, kFileTaken);
                return;
            }
            if (ErrInfo taken = CheckListenConflict(*storage, *changed, &hosts); !taken) {
                outcome->error = std::move(taken);
                return;
            }
            outcome->made = unanswered->Make(
                *storage, [&] { storage->SetAnyTypeValue(changed->DriverId, changed, nullptr); });
            outcome->syncPoint = brain.GetStorageSyncPoint();
        },
        result);
    if (result.IsOk() && !outcome->error.IsOk()) {
        result = std::move(outcome->error);
    }
    _AwaitStored(*outcome, result);
    return result;
}

ErrInfo RestService::deleteDriver(const std::wstring& id)
{
    ErrInfo result("deleteDriver", __FILE__, __LINE__);
    if (!_HasSpace(result)) {
        return result;
    }
    auto outcome = std::make_shared<StepOutcome<bool>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, id, unanswered = _unanswered] {
            const auto& storage = brain.GetKeyStorage();
            if (!storage->GetValue<DriverConfigValue>(id)) {
                outcome->error =
                    ErrInfo("deleteDriver", __FILE__, __LINE__).GenericError(404, L"Driver config not found");
                return;
            }
            std::vector<Storage::SetValuesArgItem> items;
            items.push_back({id, nullptr});
            const std::wstring stateKey = DriverState::GetStorageKey(id);
            if (storage->GetValue<DriverStateValue>(stateKey)) {
                items.push_back({stateKey, nullptr});
            }
            outcome->made = unanswered->Make(*storage, [&] {
                storage->SetValues(
                    std::move(items),
                    createOperationInfo(
                        L"deleteDriver",
                        wstring_format(L"Deletion of driver Id:%ls requested through REST API", id)));
            });
            outcome->syncPoint = brain.GetStorageSyncPoint();
        },
        result);
    if (result.IsOk() && !outcome->error.IsOk()) {
        result = std::move(outcome->error);
    }
    _AwaitStored(*outcome, result);
    return result;
}

ErrInfo RestService::changeAbonentServicesSetup(const std::wstring& id, std::vector<AbonentSetup>& setups)
{
    ErrInfo result("changeAbonentServicesSetup", __FILE__, __LINE__);
    // What the driver is, then the setups looked at off the brain thread, then the event in a step that
    // checks again that the driver is still the same: queued for no driver, it would be a silent no-op.
    using Driver = AbonentSetupsTarget;
    const auto lookUp = [id](Core::BaseBrain& brain, StepOutcome<Driver>& outcome) {
        const auto stored = brain.GetValueT<DriverConfigValue>(id);
        if (!stored) {
            outcome.error = ErrInfo("changeAbonentServicesSetup", __FILE__, __LINE__)
                                .GenericError(404, L"Driver not found");
            return false;
        }
        const auto state = brain.GetValueT<DriverStateValue>(DriverState::GetStorageKey(id));
        outcome.value = DescribeAbonentSetupsTarget(id, stored.get(), state.get());
        return true;
    };
    auto found = std::make_shared<StepOutcome<Driver>>();
    Core::BaseBrain& brain = _brain;
    _Step([&brain, found, lookUp] { lookUp(brain, *found); }, result);
    if (!result.IsOk()) {
        return result;
    }
    if (!found->error.IsOk()) {
        return std::move(found->error);
    }
    const Driver& driver = found->value;
    if (ErrInfo refused = CheckAbonentSetups(driver, setups); !refused) {
        return refused;
    }
    auto fired = std::make_shared<StepOutcome<Driver>>();
    auto event = std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(id, setups);
    _Step(
        [&brain, fired, lookUp, event, kind = driver.kind, channels = driver.channels] {
            if (!lookUp(brain, *fired)) {
                return;
            }
            if (fired->value.kind != kind || fired->value.channels != channels) {
                fired->error = ErrInfo("changeAbonentServicesSetup", __FILE__, __LINE__)
                                   .GenericError(409, L"The driver changed while its setups were checked");
                return;
            }
            brain.FireAsyncEvent(event);
        },
        result);
    if (result.IsOk() && !fired->error.IsOk()) {
        result = std::move(fired->error);
    }
    return result;
}

}  // namespace quillon
