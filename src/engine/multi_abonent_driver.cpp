/*
 * Runs one service per subscriber, each handling one channel of the driver's audio, for the
 * logging and generator drivers. The stored driver state says whom each slot serves: setup and
 * reset events rewrite it, its change notification applies differing entries to the service at the
 * same index, and a queued health check writes back which ones run. The brain thread edits
 * _services and publishes an immutable copy, which GetAudio and PutAudio read through a Transfer.
 * Publishing waits out a transfer in progress, so a service must be detached before it is stopped
 * or set up.
 */
#include "engine/multi_abonent_driver.h"

#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "config/logging_folder.h"
#include "core/service_brain.h"
#include "engine/engine_error.h"
#include "media/library_init.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace quillon {

namespace {

// The media library stays initialised for as long as any driver may exist.
const media::impl::LibraryInitTerm multiAbonentDriverLibraryInitTerm;

}  // namespace

// Adds the tone's frequency to what operator== compares, so changing a sine generator from 440 to
// 1000 counts as new settings and re-initialises the service.
bool SameAbonentSettings(const GeneratorDriverInfo& a, const GeneratorDriverInfo& b)
{
    if (!(a == b)) {
        return false;
    }
    // The conversion is called by name and yields a pointer, which is null when the generator
    // holds no sine tone.
    const auto* sineA =
        a.GeneratorInfo ? a.GeneratorInfo->operator media::SinusToneAudioGeneratorInfo*() : nullptr;
    const auto* sineB =
        b.GeneratorInfo ? b.GeneratorInfo->operator media::SinusToneAudioGeneratorInfo*() : nullptr;
    if (!sineA || !sineB) {
        // Two generators without a sine tone are equal as far as == found; if just one has it,
        // they differ.
        return !sineA && !sineB;
    }
    return sineA->frequency == sineB->frequency;
}

// What a nudge needs from the driver, kept in an object of its own because a nudge may outlive the
// driver. Nudges hold it weakly and the driver owns it.
template <typename T> struct MultiAbonentServiceDriverT<T>::HealthLink
{
    explicit HealthLink(Core::IServiceBrain& brain) : brain(brain) {}

    Core::IServiceBrain& brain;
    // Set from Init to DeInit, on the brain thread.
    std::mutex mutex;
    // DeInit also reads this to tell whether Init got far enough to serve subscribers.
    MultiAbonentServiceDriverT* driver = nullptr;
    // One look at a time is queued, however many services nudge.
    std::atomic<bool> queued{false};
};

// Publishes an empty table at once, so a transfer finds a valid pointer even before Init.
// _published is filled from _publishedTable, which therefore has to be declared before it.
template <typename T>
MultiAbonentServiceDriverT<T>::MultiAbonentServiceDriverT(Core::IServiceBrain& brain,
                                                          std::shared_ptr<os::BackgroundWorker> worker)
    : AudioDriver<T>(brain), _worker(std::move(worker)), _healthLink(std::make_shared<HealthLink>(brain)),
      _publishedTable(std::make_shared<const Table>()), _published(_publishedTable.get())
{}

// The returned function can be kept and called after the driver is gone, when it does nothing. The
// exchange lets the first nudge through and turns the following ones away until the queued look
// begins.
template <typename T> std::function<void()> MultiAbonentServiceDriverT<T>::ServiceHealthNudge() const
{
    return [weak = std::weak_ptr<HealthLink>(_healthLink)] {
        const std::shared_ptr<HealthLink> link = weak.lock();
        if (!link || link->queued.exchange(true)) {
            return;
        }
        // Queued, never run here: a nudge may come from the worker, or from inside a storage notification.
        link->brain.DoVoidFuncAsync([weak] {
            const std::shared_ptr<HealthLink> alive = weak.lock();
            if (!alive) {
                return;
            }
            // Cleared before the look, not after it: a nudge that arrives while the services are
            // being examined then queues another look instead of being lost.
            alive->queued.store(false);
            MultiAbonentServiceDriverT* driver = nullptr;
            {
                std::lock_guard lock(alive->mutex);
                // Copied out so that the mutex is not held while _showServiceHealth logs and
                // writes to the storage.
                driver = alive->driver;
            }
            // DeInit and destruction run on this thread too, so the driver stays for the call.
            if (driver) {
                driver->_showServiceHealth();
            }
        });
    };
}

// Both calls tolerate having been made before: a second DeInit finds empty slots, no driver in the
// health link and no subscriptions. The qualified names spell out that overrides in a derived
// class are no longer reachable here.
template <typename T> MultiAbonentServiceDriverT<T>::~MultiAbonentServiceDriverT()
{
    MultiAbonentServiceDriverT::Stop();
    MultiAbonentServiceDriverT::DeInit();
}

// Ignores the suggestion: planar 32-bit float is the one layout that _doProcess accepts, and
// blocks in it pass through without conversion.
template <typename T>
media::AudioCodecType MultiAbonentServiceDriverT<T>::SuggestAudioFormat(media::AudioCodecType,
                                                                        media::MediaStreamID)
{
    return media::AudioCodecType::PCM32FloatP;
}

// Unassigns the subscribers through the stored state, so they also stay off after a restart of the
// driver.
template <typename T> void MultiAbonentServiceDriverT<T>::ClearProcessingState()
{
    _resetAbonentServices();
}

template <typename T> void MultiAbonentServiceDriverT<T>::_Log(const std::wstring& text, int level) const
{
    if (this->_log) {
        this->_log->LogRecord(this->_logPrefix + text, level);
    }
}

// Listens first, then initialises the base, sizes the table to the state's entries and brings the
// subscribers up. An early return leaves the subscriptions in place; DeInit removes them, at the
// latest from the destructor.
template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::Init(const DriverInfoVar& settings)
{
    Storage::IKeyStorage& storage = *this->_brain.GetKeyStorage();
    // The subscription covers the states of all drivers, hence the comparison with this driver's
    // key. The function captures this, so it must be removed before the driver goes.
    _stateSubscriptions.push_back(storage.SubscribeValueChangedByType(
        DriverStateTypeId, [this](const std::vector<Storage::NotifyStruct>& items) {
            const std::wstring key = DriverState::GetStorageKey(this->GetDriverId());
            for (const Storage::NotifyStruct& item : items) {
                if (item.key == key) {
                    _handleDriverStateChanged(item);
                }
            }
        }));
    _eventHandlers.push_back(
        this->_brain.AddEventHandler(Sync::kQuillonSetupAbonentServicesEventId, [this](const Sync::Event& e) {
            const auto& event = static_cast<const Sync::QuillonSetupAbonentServicesEvent&>(e);
            if (event.DriverId == this->GetDriverId()) {
                _handleAbonentServicesSetupEvent(event.Abonents);
            }
        }));
    _eventHandlers.push_back(
        this->_brain.AddEventHandler(Sync::kQuillonResetAbonentServicesEventId, [this](const Sync::Event& e) {
            const auto& event = static_cast<const Sync::QuillonResetAbonentServicesEvent&>(e);
            if (event.DriverId == this->GetDriverId()) {
                _resetAbonentServices();
            }
        }));

    std::lock_guard lock(_driverLock);
    ErrInfo result = AudioDriver<T>::Init(settings);
    if (!result) {
        return result;
    }
    // Shared by the wrappers that the raw PutAudio makes, which refuses to work while this is
    // empty.
    _rawFormat = std::make_shared<const media::AudioFormat>(this->_driverInfo.Format);

    std::shared_ptr<DriverStateValue> state = GetDriverStatePtr();
    if (!state) {
        _Log(L"Init: no state and no stored configuration, the driver serves no subscriber", 0);
        return result;
    }
    auto* list = std::get_if<DriverSpecificStateT<T>>(&state->Specific);
    if (list) {
        const size_t n = list->Abonents.size();
        // Services beyond the new length are detached and stopped before the resize would drop
        // them. With 8 services and 6 entries, slots 6 and 7 go.
        if (n < _services.size()) {
            for (size_t i = n; i < _services.size(); ++i) {
                if (ServicePtr service = _Detach(i)) {
                    ErrInfo stopped = service->Stop();
                }
            }
        }
        _services.resize(n);
        _Publish();
    }
    // Both lists run parallel to _services; assigning them afresh forgets the failures of an
    // earlier Init.
    _startFailure.assign(_services.size(), std::wstring());
    _loggedFailure.assign(_services.size(), std::wstring());
    {
        // From here on a nudge reaches this driver.
        std::lock_guard healthLock(_healthLink->mutex);
        _healthLink->driver = this;
    }
    if (list) {
        // Nothing runs under this driver yet, whatever ran under the one before it.
        for (AbonentDataT<T>& entry : list->Abonents) {
            entry.Running = false;
        }
    }
    storage.SetAnyTypeValue(DriverState::GetStorageKey(this->GetDriverId()), state, nullptr);
    // The notification skips entries equal to the stored ones, so the stored subscribers are brought up
    // here; a second application of an entry changes nothing.
    if (list) {
        for (size_t i = 0; i < list->Abonents.size() && i < _services.size(); ++i) {
            _applyAbonentEntry(i, list->Abonents[i]);
        }
        // Queued rather than run here; the look then sets Running, stored as false above, for the
        // subscribers that came up.
        ServiceHealthNudge()();
    }
    return result;
}

// The order matters: nudges are cut off, the slots are emptied and published, and only then are
// the services stopped, when no transfer can be using them. The stored state is corrected after
// that, once nothing runs any more.
template <typename T> void MultiAbonentServiceDriverT<T>::DeInit()
{
    bool served = false;
    {
        std::lock_guard healthLock(_healthLink->mutex);
        served = _healthLink->driver != nullptr;
        _healthLink->driver = nullptr;
    }
    Table services;
    services.swap(_services);
    // Keeps the number of slots, now empty. GetAudio and PutAudio compare that number with the
    // buffer's channels, so a late transfer still matches and gets silence.
    _services.resize(services.size());
    _Publish();
    for (ServicePtr& service : services) {
        if (service) {
            ErrInfo stopped = service->Stop();
            service.reset();
        }
    }
    // A driver whose Init did not get that far, or that was already taken down, leaves the stored
    // state untouched.
    if (served) {
        _leaveState();
    }
    if (!_stateSubscriptions.empty()) {
        Storage::IKeyStorage& storage = *this->_brain.GetKeyStorage();
        for (uint64_t id : _stateSubscriptions) {
            storage.UnsubscribeValueChanged(id);
        }
        _stateSubscriptions.clear();
    }
    for (const Sync::EventHandlerId& id : _eventHandlers) {
        this->_brain.RemoveEventHandler(id);
    }
    _eventHandlers.clear();
}

// Publishes empty slots while the services start, so the cycle does not call one halfway through;
// outputs are silent meanwhile. The result of a single service is dropped and the driver's start
// succeeds regardless. Services that are not active are put back unstarted.
template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::Start()
{
    Table services = _services;
    std::fill(_services.begin(), _services.end(), nullptr);
    _Publish();
    for (const ServicePtr& service : services) {
        if (service && service->IsActive()) {
            ErrInfo started = service->Start();
        }
    }
    _services = std::move(services);
    _Publish();
    return ErrInfo();
}

// Mirrors Start: the services are stopped while out of the published table and then put back in
// their slots, so the next Start can bring them up again.
template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::Stop()
{
    Table services = _services;
    std::fill(_services.begin(), _services.end(), nullptr);
    _Publish();
    for (const ServicePtr& service : services) {
        if (service && service->IsActive()) {
            ErrInfo stopped = service->Stop();
        }
    }
    _services = std::move(services);
    _Publish();
    return ErrInfo();
}

// Reads _services itself and not the published table, so it belongs on the thread that changes the
// slots.
template <typename T> void MultiAbonentServiceDriverT<T>::CollectStatistics(std::wostringstream& out)
{
    for (const ServicePtr& service : _services) {
        if (service) {
            service->CollectStatistics(out);
        }
    }
}

// For derived drivers to override; the caller takes ownership of the pointer. Null makes
// _updateAbonentService report that no service was made.
template <typename T>
typename MultiAbonentServiceDriverT<T>::Service* MultiAbonentServiceDriverT<T>::CreateAbonentService(const T&)
{
    return nullptr;
}

// Returns a copy that the caller may change and store. A stored state with this kind's list is
// cloned as it is; otherwise a list is created, provided the driver still has a configuration.
// Without one the result is empty, and callers must check for that.
template <typename T>
std::shared_ptr<DriverStateValue> MultiAbonentServiceDriverT<T>::GetDriverStatePtr() const
{
    const std::wstring driverId = this->GetDriverId();
    Storage::IKeyStorage& storage = *this->_brain.GetKeyStorage();
    std::shared_ptr<DriverStateValue> state;
    if (auto stored = DriverStateValue::Cast(storage.GetAnyTypeValue(DriverState::GetStorageKey(driverId)))) {
        // Cloned because the stored value is shared with other readers and with the comparison of
        // old and new entries.
        state = stored->Clone();
        if (state && std::holds_alternative<DriverSpecificStateT<T>>(state->Specific)) {
            return state;
        }
    } else {
        state = DriverStateValue::CreateNewValue(DriverState());
        if (state) {
            state->DriverId = driverId;
        }
    }
    if (!state || !DriverConfigValue::Cast(storage.GetAnyTypeValue(driverId))) {
        return {};
    }
    // A state left by a driver of another kind (the configuration changed kind) names this one now.
    state->Type = kServiceType;
    // A new state, or a stored one without this kind's list (a reader leaves it out for some kinds):
    // one empty entry per channel.
    DriverSpecificStateT<T> list;
    const unsigned channels = this->_driverInfo.Format.GetNumberOfChannels();
    list.Abonents.resize(channels);
    for (unsigned i = 0; i < channels; ++i) {
        // A driver named gen with 2 channels gets the entries gen#0 and gen#1. Their ConsumerId
        // stays empty, so applying them creates no service.
        list.Abonents[i].Settings.DriverId = driverId + L"#" + std::to_wstring(static_cast<unsigned long>(i));
    }
    state->Specific = std::move(list);
    return state;
}

// Stops one subscriber but keeps its service in the slot. An index out of range, an empty slot or
// an inactive service counts as success.
template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::StopAbonentService(size_t index)
{
    if (index >= _services.size() || !_services[index] || !_services[index]->IsActive()) {
        return ErrInfo();
    }
    ServicePtr service = _Detach(index);
    ErrInfo result = service->Stop();
    _services[index] = std::move(service);
    _Publish();
    return result;
}

// Marks one audio call in progress. The counter is odd while a transfer runs and even between
// transfers, which is what _Publish relies on.
template <typename T> class MultiAbonentServiceDriverT<T>::Transfer
{
public:
    // The lock admits one transfer at a time; two overlapping ones would make the counter even
    // while both still use the table.
    explicit Transfer(MultiAbonentServiceDriverT& driver) : _driver(driver), _lock(driver._transferLock)
    {
        // Announced before the table is read: a brain thread that swaps the table after this read sees
        // the transfer running and waits for its end.
        _driver._transfers.fetch_add(1);
        table = _driver._published.load();
    }
    // Runs before _lock is released, so the counter is even again when the next transfer begins.
    // The release order pairs with the acquire in _Publish: the brain thread sees all that this
    // transfer did to a service before it stops or destroys it.
    ~Transfer() { _driver._transfers.fetch_add(1, std::memory_order_release); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Valid only during the life of the Transfer; after that _Publish may free the table.
    const Table* table;

private:
    MultiAbonentServiceDriverT& _driver;
    std::lock_guard<std::mutex> _lock;
};

// Gives the cycle a fresh copy of _services and returns once no transfer can still use the old
// one. It must not be called from inside a transfer, as it would then wait for itself.
template <typename T> void MultiAbonentServiceDriverT<T>::_Publish()
{
    auto table = std::make_shared<const Table>(_services);
    // This store and the load of _transfers below use the default, sequentially consistent order,
    // like their counterparts in Transfer. Either the transfer sees the new table or this thread
    // sees the odd counter; with weaker ordering both could miss.
    _published.store(table.get());
    // Leaves the previous table in the local pointer, which keeps it alive through the wait below.
    _publishedTable.swap(table);
    // A transfer running now may have read the previous table; one that starts later reads the new one.
    const uint64_t running = _transfers.load();
    if (running % 2 != 0) {
        // Waits for a change, not for an even value. With the counter at 7, both 8 and 9 end the
        // wait, since transfer 9 already reads the new table; back-to-back transfers therefore
        // cannot hold this thread up.
        while (_transfers.load(std::memory_order_acquire) == running) {
            std::this_thread::yield();
        }
    }
    // The previous table, and a service only it still held, go here.
}

// When this returns, no transfer uses the service any more, so it can be stopped or set up freely.
// An empty slot yields null and publishes nothing. The index must be within the table, which the
// callers check.
template <typename T>
typename MultiAbonentServiceDriverT<T>::ServicePtr MultiAbonentServiceDriverT<T>::_Detach(size_t index)
{
    ServicePtr service = std::move(_services[index]);
    _services[index] = nullptr;
    if (service) {
        _Publish();
    }
    return service;
}

template <typename T>
ErrInfo MultiAbonentServiceDriverT<T>::_updateAbonentService(size_t index, const AbonentDataT<T>& entry)
{
    const T& wanted = entry.Settings;
    // Brings one slot in line with its entry: an entry without a consumer empties the slot,
    // otherwise the service is created or taken out of the cycle, deactivated, re-initialised and
    // started as far as the entry asks for it.
    if (index >= _services.size()) {
        return EngineFailure("_updateAbonentService", wstring_format(L"No subscriber %zu", index));
    }
    // An empty ConsumerId means that the slot is unassigned. The service is stopped and released,
    // and the slot stays empty.
    if (wanted.ConsumerId.empty()) {
        ServicePtr service = _Detach(index);
        return service ? service->Stop() : ErrInfo();
    }
    bool made = false;
    ServicePtr service;
    if (_services[index]) {
        service = _Detach(index);
    } else {
        // Takes ownership of the new service. On failure the return comes before Reattach exists,
        // so the slot simply remains empty.
        service.reset(CreateAbonentService(wanted));
        if (!service) {
            return EngineFailure("_updateAbonentService",
                                 wstring_format(L"No service made for subscriber %zu", index));
        }
        made = true;
    }
    // The service goes back into the cycle's table whatever happens to it here.
    struct Reattach
    {
        MultiAbonentServiceDriverT& driver;
        size_t index;
        ServicePtr& service;
        // Runs on each return below, after the returned call has finished, so the cycle meets the
        // service only when its Init or Start is over. It is declared after service and so
        // destroyed first, which keeps the reference valid.
        ~Reattach()
        {
            driver._services[index] = service;
            driver._Publish();
        }
    } reattach{*this, index, service};

    T& current = service->GetInfo();
    // Any change besides Active re-initialises, also when Active changes with it: otherwise a subscriber
    // switched on with new settings would run with its old ones.
    T others = current;
    // Levels out Active before the comparison. Switching an unchanged subscriber on leaves nothing
    // different, so it is only started; if its ConsumerId changed as well, it is initialised
    // first.
    others.Active = wanted.Active;
    const bool reinit = made || !SameAbonentSettings(others, wanted);
    if (current.Active && !wanted.Active) {
        // Cleared here so that the driver's next Start leaves the subscriber off.
        current.Active = false;
        // A failed stop ends the update here, before the new settings are applied.
        if (service->IsStarted()) {
            ErrInfo stopped = service->Stop();
            if (!stopped) {
                return stopped;
            }
        }
    }
    if (reinit) {
        ErrInfo initialised = service->Init(wanted);
        if (!initialised) {
            return initialised;
        }
    }
    if (wanted.Active) {
        // Asked for again because Init may have replaced the settings. Set before Start and left
        // set when Start fails, so the driver's next Start tries this subscriber too.
        service->GetInfo().Active = true;
        return service->Start();
    }
    return ErrInfo();
}

template <typename T>
void MultiAbonentServiceDriverT<T>::_applyAbonentEntry(size_t index, const AbonentDataT<T>& entry)
{
    // The failure text is kept for _showServiceHealth, and a success clears the one from before.
    // Failures of entries that are not active are not kept, since the health check reports only
    // subscribers that are meant to run.
    ErrInfo applied = _updateAbonentService(index, entry);
    std::wstring failure;
    if (!applied && entry.Settings.Active) {
        // Logged with the subscriber's name when the driver next shows whether it runs.
        applied.Silent();
        failure = applied.GetErrorStr();
    }
    if (index < _startFailure.size()) {
        _startFailure[index] = std::move(failure);
    }
}

template <typename T>
void MultiAbonentServiceDriverT<T>::_handleDriverStateChanged(const Storage::NotifyStruct& notification)
{
    // A removed state, or one with another kind's list, is ignored here. The running services then
    // stay as they are.
    const auto newState = DriverStateValue::Cast(notification.newValue);
    if (!newState) {
        return;
    }
    const auto* newList = std::get_if<DriverSpecificStateT<T>>(&newState->Specific);
    if (!newList) {
        return;
    }
    const auto oldState = DriverStateValue::Cast(notification.oldValue);
    const auto* oldList = oldState ? std::get_if<DriverSpecificStateT<T>>(&oldState->Specific) : nullptr;
    // Entries and services are matched by index, so the shorter of the two sets the limit.
    const size_t n = std::min(newList->Abonents.size(), _services.size());
    bool applied = false;
    for (size_t i = 0; i < n; ++i) {
        const AbonentDataT<T>& entry = newList->Abonents[i];
        // Equal entries include the driver's own showing of "Running", which is no command.
        if (oldList && i < oldList->Abonents.size() && SameAbonentEntry(oldList->Abonents[i], entry)) {
            continue;
        }
        _applyAbonentEntry(i, entry);
        applied = true;
    }
    if (applied) {
        ServiceHealthNudge()();
    }
    // Logged only when the length of the list changes, so further stores of the same overlong
    // state do not repeat it. With 10 entries and 8 services, entries 8 and 9 are ignored.
    if (newList->Abonents.size() > _services.size() &&
        (!oldList || oldList->Abonents.size() != newList->Abonents.size())) {
        _Log(wstring_format(L"State lists %zu subscribers, the driver serves %zu; the rest are ignored",
                            newList->Abonents.size(), _services.size()),
             0);
    }
}

template <typename T>
void MultiAbonentServiceDriverT<T>::_handleAbonentServicesSetupEvent(const std::vector<AbonentSetup>& setups)
{
    // Merges the setups into a copy of the state by index. New settings are not applied here:
    // storing the copy triggers the change notification, which applies them.
    std::shared_ptr<DriverStateValue> state = GetDriverStatePtr();
    if (!state) {
        return;
    }
    auto* list = std::get_if<DriverSpecificStateT<T>>(&state->Specific);
    if (!list) {
        return;
    }
    bool changed = false;
    bool retried = false;
    const size_t n = std::min(list->Abonents.size(), setups.size());
    for (size_t i = 0; i < n; ++i) {
        const T* settings = setups[i].Settings.template GetIf<T>();
        // Settings of another driver kind leave the entry as it is.
        if (!settings) {
            continue;
        }
        T& held = list->Abonents[i].Settings;
        if (!SameAbonentSettings(*settings, held)) {
            held = *settings;
            changed = true;
            continue;
        }
        // Asked again for a subscriber that should run but could not be started: it tries again, which no
        // store of the same entry would do. One that keeps trying on its own (its folder gone) is left so.
        if (held.Active && !held.ConsumerId.empty() && i < _services.size() &&
            (!_services[i] || !_services[i]->IsStarted())) {
            _applyAbonentEntry(i, list->Abonents[i]);
            retried = true;
        }
    }
    if (setups.size() > list->Abonents.size()) {
        _Log(wstring_format(L"Setup of %zu subscribers for %zu entries; the rest are ignored", setups.size(),
                            list->Abonents.size()),
             0);
    }
    if (retried) {
        ServiceHealthNudge()();
    }
    // Nothing is stored for a request that matches the state, so repeated setups cause no
    // notifications.
    if (changed) {
        this->_brain.template SetValueProxyT<DriverStateValue>(state->GetStorageKey(), state, nullptr);
    }
}

template <typename T> void MultiAbonentServiceDriverT<T>::_resetAbonentServices()
{
    std::shared_ptr<DriverStateValue> state = GetDriverStatePtr();
    if (!state) {
        return;
    }
    auto* list = std::get_if<DriverSpecificStateT<T>>(&state->Specific);
    if (!list || list->Abonents.empty()) {
        return;
    }
    for (AbonentDataT<T>& entry : list->Abonents) {
        // Only the consumer is cleared; the other settings stay in the state. The notification for
        // this store then makes _updateAbonentService stop and release the services.
        entry.Settings.ConsumerId.clear();
    }
    this->_brain.GetKeyStorage()->SetAnyTypeValue(state->GetStorageKey(), state, nullptr);
}

template <typename T> void MultiAbonentServiceDriverT<T>::_showServiceHealth()
{
    // Compares what the state asks for with what the services report, logs the transitions and
    // stores Running. It reads _services directly and so runs on the brain thread, through
    // ServiceHealthNudge.
    std::shared_ptr<DriverStateValue> state = GetDriverStatePtr();
    auto* list = state ? std::get_if<DriverSpecificStateT<T>>(&state->Specific) : nullptr;
    if (!list) {
        return;
    }
    bool changed = false;
    // The state may have changed its length since Init sized the other two, so all three set the
    // limit.
    const size_t n = std::min({list->Abonents.size(), _services.size(), _loggedFailure.size()});
    for (size_t i = 0; i < n; ++i) {
        AbonentDataT<T>& entry = list->Abonents[i];
        const ServicePtr& service = _services[i];
        std::wstring reason;
        const bool started = service && service->IsActive() && service->IsStarted();
        // IsFailing is asked only of a started service and fills in the reason. For one that is
        // not started the reason is still empty here and is chosen below.
        const bool running = started && !service->IsFailing(reason);
        const bool meant = entry.Settings.Active && !entry.Settings.ConsumerId.empty();
        const std::wstring subscriber = L"Subscriber " + std::to_wstring(i) + L" (\"" +
                                        ShownPathValue(entry.Settings.ConsumerId) + L"\")";
        if (meant && !running) {
            if (!started) {
                reason =
                    _startFailure[i].empty() ? std::wstring(L"its service is not started") : _startFailure[i];
            }
            // Each reason is logged once. A subscriber that fails with the same text on ten looks
            // gives one line, a different text gives another, and the recovery line appears only
            // after a logged failure.
            if (reason != _loggedFailure[i]) {
                _Log(subscriber + L" cannot run: " + reason +
                         (started ? L"; it tries again every second" : L""),
                     0);
                _loggedFailure[i] = reason;
            }
        } else if (running && !_loggedFailure[i].empty()) {
            _Log(subscriber + L" runs again", 0);
            _loggedFailure[i].clear();
        } else if (!meant) {
            // Forgotten when the subscriber is switched off or unassigned, so the same failure is
            // reported again once it is switched back on.
            _loggedFailure[i].clear();
        }
        // The state is written only when the flag flips, so a look that finds nothing new causes
        // no further notification.
        if (entry.Running != running) {
            entry.Running = running;
            changed = true;
        }
    }
    if (changed) {
        this->_brain.GetKeyStorage()->SetAnyTypeValue(state->GetStorageKey(), state, nullptr);
    }
}

template <typename T> void MultiAbonentServiceDriverT<T>::_leaveState()
{
    // Called by DeInit once the services are stopped. The state is removed if the configuration
    // now names another kind; otherwise, also when the configuration is gone, only the Running
    // flags are cleared.
    Storage::IKeyStorage& storage = *this->_brain.GetKeyStorage();
    const std::wstring driverId = this->GetDriverId();
    const std::wstring key = DriverState::GetStorageKey(driverId);
    const auto stored = DriverStateValue::Cast(storage.GetAnyTypeValue(key));
    const auto* list = stored ? std::get_if<DriverSpecificStateT<T>>(&stored->Specific) : nullptr;
    if (!list) {
        return;  // none, or one a driver of another kind has written by now
    }
    const auto config = DriverConfigValue::Cast(storage.GetAnyTypeValue(driverId));
    if (config && config->GetServiceType() != kServiceType) {
        // A kind with a state of its own writes it as it starts; the others have none.
        storage.SetAnyTypeValue(key, nullptr, nullptr);
        return;
    }
    const auto running = [](const AbonentDataT<T>& entry) { return entry.Running; };
    // With no flag set there is nothing to correct, and the write and its notification are saved.
    if (std::none_of(list->Abonents.begin(), list->Abonents.end(), running)) {
        return;
    }
    std::shared_ptr<DriverStateValue> state = stored->Clone();
    if (!state) {
        return;
    }
    for (AbonentDataT<T>& entry : std::get<DriverSpecificStateT<T>>(state->Specific).Abonents) {
        entry.Running = false;
    }
    storage.SetAnyTypeValue(key, state, nullptr);
}

// ---- audio cycle --------------------------------------------------------------------------------------

template <typename T>
ErrInfo MultiAbonentServiceDriverT<T>::_doProcess(const media::AudioBufferPtr& in,
                                                  const media::AudioBufferPtr& out, const Table& table)
{
    // Hands each service its own plane of the blocks, channel i to slot i. One of the two blocks
    // may be absent, in which case the services get a null pointer for that side. The callers have
    // already matched the channel count of an output block to the table.
    if (!in && !out) {
        return ErrInfo();
    }
    const size_t channels = table.size();
    if (in) {
        if (!in->IsValidAudioBuffer()) {
            return EngineFailure("_doProcess", L"Invalid input buffer format");
        }
        const media::AudioCodecType type = in->GetAudioCodecType();
        if (!media::IsPcmFloatAudioType(type)) {
            return EngineFailure("_doProcess", L"Not PCM float input buffer format");
        }
        if (type != media::AudioCodecType::PCM32FloatP) {
            return EngineFailure("_doProcess", L"Not planar 32-bit float input buffer format");
        }
        if (in->GetNumChannels() != channels) {
            return EngineFailure("_doProcess", L"Invalid input buffer's number of channels ");
        }
    }
    if (out && !out->IsValidAudioBuffer()) {
        return EngineFailure("_doProcess", L"Invalid output buffer format");
    }
    if (in && out && in->GetNumPcmSamples() != out->GetNumPcmSamples()) {
        return EngineFailure("_doProcess", L"Input and output buffers size mismatch");
    }
    const media::SampleCounter n =
        in && in->GetNumPcmSamples() >= 1 ? in->GetNumPcmSamples() : out->GetNumPcmSamples();
    if (n <= 0) {
        return ErrInfo();
    }
    // Every plane is addressed as n floats after the previous one: the blocks must hold them all.
    const size_t bytes = channels * static_cast<size_t>(n) * sizeof(float);
    if ((in && in->GetDataSize() < bytes) || (out && out->GetDataSize() < bytes)) {
        return EngineFailure("_doProcess", L"Buffer too small for its planes");
    }
    auto* inBase = in ? reinterpret_cast<const float*>(in->GetMemoryPtr()) : nullptr;
    auto* outBase = out ? reinterpret_cast<float*>(out->GetMemoryPtr()) : nullptr;
    const auto running = [&table](size_t i) {
        return table[i] && table[i]->IsStarted() && table[i]->IsActive();
    };
    // The last running service gives the result; the others' results are dropped (and log an error).
    size_t last = channels;
    // Counts down by testing before decrementing, since an unsigned index cannot go below 0. When
    // no service runs, last stays equal to channels, no slot matches it and the result remains a
    // success.
    for (size_t i = channels; i-- > 0;) {
        if (running(i)) {
            last = i;
            break;
        }
    }
    ErrInfo result;
    for (size_t i = 0; i < channels; ++i) {
        const float* inPlane = inBase ? inBase + i * static_cast<size_t>(n) : nullptr;
        float* outPlane = outBase ? outBase + i * static_cast<size_t>(n) : nullptr;
        if (i == last) {
            result = table[i]->Process(inPlane, outPlane, n);
        } else if (i < last && running(i)) {
            ErrInfo dropped = table[i]->Process(inPlane, outPlane, n);
        } else if (outPlane) {
            // The block is reused from cycle to cycle: a plane nobody fills must not repeat old audio.
            std::fill(outPlane, outPlane + n, 0.0f);
        }
    }
    return result;
}

template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::GetAudio(const media::AudioBufferPtr& out)
{
    if (!out) {
        return EngineFailure("GetAudio", L"Wrong parameters - empty buffer");
    }
    // Spans the whole call, so neither the table nor a service in it can go away before the audio
    // has been copied out.
    const Transfer transfer(*this);
    const Table& table = *transfer.table;
    if (out->GetNumChannels() != table.size()) {
        return EngineFailure("GetAudio",
                             L"Number of output data channels doesn't match to expected configuration");
    }
    if (out->GetAudioCodecType() == media::AudioCodecType::PCM32FloatP) {
        // Planar float needs no conversion, so a block left from another format is released.
        _outputBlock.reset();
        return _doProcess(nullptr, out, table);
    }
    const media::SampleCounter frames = out->GetNumPcmSamples();
    // The conversion block is kept between calls and replaced only when the frame count or the
    // channel count differs, so a steady stream allocates once.
    if (!_outputBlock || !_outputBlock->IsValidAudioBuffer() || _outputBlock->GetNumPcmSamples() != frames ||
        _outputBlock->GetNumChannels() != table.size()) {
        auto format = std::make_shared<media::AudioFormat>(this->_driverInfo.Format);
        format->SetCodecType(media::AudioCodecType::PCM32FloatP);
        format->SetNumberOfChannels(static_cast<unsigned>(table.size()));
        _outputBlock = media::AudioBuffer::Allocate(media::AudioBuffer::FormatPtr(std::move(format)), frames);
        if (!_outputBlock) {
            return EngineFailure("GetAudio", L"No conversion block");
        }
    }
    ErrInfo result = _doProcess(nullptr, _outputBlock, table);
    // Copied also when a service reports a failure, because the other channels' audio is in the
    // same block. The copy converts to the caller's sample format.
    out->CopyAudio(*_outputBlock, 0, 0, frames);
    return result;
}

template <typename T> ErrInfo MultiAbonentServiceDriverT<T>::PutAudio(const media::AudioBufferPtr& in)
{
    if (!in) {
        return EngineFailure("PutAudio", L"Wrong parameters - empty buffer");
    }
    const Transfer transfer(*this);
    const Table& table = *transfer.table;
    if (in->GetNumChannels() != table.size()) {
        return EngineFailure("PutAudio",
                             L"Number of input data channels doesn't match to expected configuration");
    }
    if (in->GetAudioCodecType() == media::AudioCodecType::PCM32FloatP) {
        _inputBlock.reset();
        ErrInfo processed = _doProcess(in, nullptr, table);
        // What the services return is not passed on: a failing subscriber does not make the driver
        // refuse the block.
        return ErrInfo();
    }
    const media::SampleCounter frames = in->GetNumPcmSamples();
    // Same reuse rule as for the output block in GetAudio, with a block of its own.
    if (!_inputBlock || !_inputBlock->IsValidAudioBuffer() || _inputBlock->GetNumPcmSamples() != frames ||
        _inputBlock->GetNumChannels() != table.size()) {
        auto format = std::make_shared<media::AudioFormat>(this->_driverInfo.Format);
        format->SetCodecType(media::AudioCodecType::PCM32FloatP);
        format->SetNumberOfChannels(static_cast<unsigned>(table.size()));
        _inputBlock = media::AudioBuffer::Allocate(media::AudioBuffer::FormatPtr(std::move(format)), frames);
        if (!_inputBlock) {
            return EngineFailure("PutAudio", L"No conversion block");
        }
    }
    // A block that could not be converted in full is not given to the services, and the call still
    // succeeds.
    if (_inputBlock->CopyAudio(*in, 0, 0, frames) != frames) {
        return ErrInfo();
    }
    ErrInfo processed = _doProcess(_inputBlock, nullptr, table);
    return ErrInfo();
}

template <typename T>
ErrInfo MultiAbonentServiceDriverT<T>::PutAudio(const void* samples, const media::SampleCounter& count)
{
    if (samples == nullptr || count <= 0) {
        return EngineFailure("PutAudio", L"Wrong parameters - empty buffer");
    }
    const media::AudioFormat& format = this->_driverInfo.Format;
    // The check for zero channels also protects the division below.
    if (!_rawFormat || !format.IsValidAudioFormat() || !format.IsPcmAudioFormat() ||
        format.GetNumberOfChannels() == 0) {
        return EngineFailure("PutAudio", L"Invalid internal format");
    }
    // Bits per sample from the bytes of one frame: 16-bit stereo has 4 bytes per frame, and 4 * 8
    // / 2 = 16.
    const unsigned bits = format.GetPcmFrameSize() * 8 / format.GetNumberOfChannels();
    // The wrapper only refers to the caller's memory and ends with this call.
    media::AudioBufferPtr block = media::AudioBuffer::AllocateAndAttachMemory(
        _rawFormat, const_cast<void*>(samples), bits, format.IsPcmFloatAudioFormat(), count, count);
    if (!block) {
        return EngineFailure("PutAudio", L"Invalid internal format");
    }
    // The overload for buffers checks the channel count and takes the Transfer, so none is taken
    // here.
    return PutAudio(block);
}

// The member functions are defined in a source file, so only the kinds instantiated here can be
// linked. Another kind of subscriber driver needs a line of its own.
template class MultiAbonentServiceDriverT<LoggingDriverInfo>;
template class MultiAbonentServiceDriverT<GeneratorDriverInfo>;

}  // namespace quillon
