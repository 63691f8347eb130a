#pragma once

#include "common/err_info.h"
#include "config/abonent_setup.h"
#include "config/driver_info.h"
#include "config/driver_state.h"
#include "core/event.h"
#include "engine/audio_driver.h"
#include "media/buffers/audio_buffer.h"
#include "peer/peer_types.h"
#include "storage/key_storage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace os {
class BackgroundWorker;
}

namespace quillon {

// The service of one subscriber of a multi-subscriber driver, over the driver kind's settings T. The
// driver calls Init, Start and Stop on the brain thread and Process on the audio cycle, never both at
// once: a service is taken out of the cycle's table before it is changed.
template <typename T> class IAbonentAudioDriverService
{
public:
    IAbonentAudioDriverService(Velorum::Core::ServiceType type, std::shared_ptr<os::BackgroundWorker> worker)
        : _serviceType(type), _worker(std::move(worker))
    {}
    IAbonentAudioDriverService(const IAbonentAudioDriverService&) = delete;
    IAbonentAudioDriverService& operator=(const IAbonentAudioDriverService&) = delete;
    virtual ~IAbonentAudioDriverService() = default;

    virtual ErrInfo Init(const T& info) = 0;
    // Starting a started service does nothing.
    virtual ErrInfo Start() = 0;
    virtual ErrInfo Stop() = 0;
    // The settings in force; the driver may change them (the Active flag).
    virtual T& GetInfo() = 0;
    virtual bool IsStarted() const = 0;
    virtual bool IsActive() const = 0;
    virtual void CollectStatistics(std::wostringstream& out) = 0;
    virtual ErrInfo Process(media::AudioBufferPtr in, media::AudioBufferPtr out) = 0;
    // One plane of count samples each; either side may be null.
    virtual ErrInfo Process(const float* in, float* out, const media::SampleCounter& count) = 0;
    // True while the started service cannot do its work for a cause that may pass (a folder that cannot
    // be made) and keeps trying on its own; reason says why. Any thread.
    virtual bool IsFailing(std::wstring& reason) const
    {
        (void)reason;
        return false;
    }

protected:
    Velorum::Core::ServiceType _serviceType;
    std::shared_ptr<os::BackgroundWorker> _worker;
};

// A subscriber service that keeps its settings.
template <typename T> class AbonentServiceT : public IAbonentAudioDriverService<T>
{
public:
    using IAbonentAudioDriverService<T>::IAbonentAudioDriverService;

    T& GetInfo() override { return _info; }
    bool IsActive() const override { return _info.Active; }

protected:
    T _info;
};

// Whether a subscriber's new settings leave its service as it is. The generator's tone frequency counts
// here although the settings' own equality ignores it: a new frequency must reach the service.
inline bool SameAbonentSettings(const LoggingDriverInfo& a, const LoggingDriverInfo& b)
{
    return a == b;
}
bool SameAbonentSettings(const GeneratorDriverInfo& a, const GeneratorDriverInfo& b);
template <typename T> bool SameAbonentEntry(const AbonentDataT<T>& a, const AbonentDataT<T>& b)
{
    return a == b && SameAbonentSettings(a.Settings, b.Settings);
}

// A driver that serves one subscriber per audio channel: channel i of every block belongs to subscriber
// i and is handled by service i. The subscribers live in the driver's stored state ("State#" and the
// driver id); every change of that state (events 9 and 10, REST, peers, the driver's own writes) reaches
// the services through the storage notification on the brain thread.
//
// The cycle reads a published copy of the service table and never waits for the brain thread: the brain
// thread swaps in a new copy and then waits, if need be, for the transfer that may still be reading the
// old one. A service is taken out of the published table before it is stopped, re-initialised or
// released, so the cycle never processes a service that is being changed.
template <typename T> class MultiAbonentServiceDriverT : public AudioDriver<T>
{
public:
    using Service = IAbonentAudioDriverService<T>;
    using ServicePtr = std::shared_ptr<Service>;

    MultiAbonentServiceDriverT(Core::IServiceBrain& brain, std::shared_ptr<os::BackgroundWorker> worker);
    ~MultiAbonentServiceDriverT() override;

    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type,
                                             media::MediaStreamID stream) override;
    void ClearProcessingState() override;
    ErrInfo Init(const DriverInfoVar& settings) override;
    void DeInit() override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    ErrInfo GetAudio(const media::AudioBufferPtr& out) override;
    ErrInfo PutAudio(const media::AudioBufferPtr& in) override;
    ErrInfo PutAudio(const void* samples, const media::SampleCounter& count) override;
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream& out) override;
    // Caller owns the result; none from the template itself.
    virtual Service* CreateAbonentService(const T& info);

    // A writable copy of the stored state, or a new one with one empty entry per channel; empty when the
    // driver has neither a state nor a stored configuration.
    std::shared_ptr<DriverStateValue> GetDriverStatePtr() const;
    ErrInfo StopAbonentService(size_t index);

    // Brain thread: the length of the service table.
    size_t GetServiceCount() const { return _services.size(); }
    // Brain thread: service i, or null.
    ServicePtr GetService(size_t index) const
    {
        return index < _services.size() ? _services[index] : nullptr;
    }

    static constexpr Velorum::Core::ServiceType kServiceType = std::is_same_v<T, LoggingDriverInfo>
                                                                   ? Velorum::Core::ServiceType::Logging
                                                                   : Velorum::Core::ServiceType::Generator;

protected:
    // What a service calls, on any thread, when its IsFailing may have changed: the driver looks at its
    // services on the brain thread soon after, and shows in the state whether each one runs.
    std::function<void()> ServiceHealthNudge() const;

private:
    using Table = std::vector<ServicePtr>;
    // Ties the services' nudges to the driver while it serves; brain-thread jobs find it gone after
    // DeInit.
    struct HealthLink;

    ErrInfo _doProcess(const media::AudioBufferPtr& in, const media::AudioBufferPtr& out, const Table& table);
    ErrInfo _updateAbonentService(size_t index, const AbonentDataT<T>& entry);
    // _updateAbonentService, keeping why a subscriber that should run could not be started.
    void _applyAbonentEntry(size_t index, const AbonentDataT<T>& entry);
    void _handleDriverStateChanged(const Storage::NotifyStruct& notification);
    void _handleAbonentServicesSetupEvent(const std::vector<AbonentSetup>& setups);
    void _resetAbonentServices();
    // Shows in the stored state, as each entry's "Running", whether its service does its work now, and
    // logs when one that should run cannot, and when it runs again. The settings' "Active" is the user's
    // and is never touched. Brain thread, outside a storage notification.
    void _showServiceHealth();
    // As the driver goes: nothing of it runs any more, and a state of its kind left for a driver of
    // another kind (its configuration changed) goes too.
    void _leaveState();

    // Publishes _services as the cycle's table; returns once no transfer uses the previous one.
    void _Publish();
    // Takes service i out of the cycle's table and answers it.
    ServicePtr _Detach(size_t index);
    void _Log(const std::wstring& text, int level) const;
    // Marks one transfer of the cycle, which reads the published table while it lasts.
    class Transfer;

    std::mutex _driverLock;
    std::shared_ptr<os::BackgroundWorker> _worker;
    std::vector<uint64_t> _stateSubscriptions;
    std::vector<Sync::EventHandlerId> _eventHandlers;
    // The brain thread's table; the cycle sees _published.
    Table _services;
    // Brain thread, one entry per table entry: why the service could not be made or started when it was
    // last applied, and the last failure logged.
    std::vector<std::wstring> _startFailure;
    std::vector<std::wstring> _loggedFailure;
    std::shared_ptr<HealthLink> _healthLink;

    // Owns the table _published points at; brain thread only.
    std::shared_ptr<const Table> _publishedTable;
    std::atomic<const Table*> _published;
    // Odd while a transfer runs; the brain thread never takes _transferLock, which only keeps two
    // transfers from overlapping.
    std::atomic<uint64_t> _transfers{0};
    std::mutex _transferLock;
    media::AudioBufferPtr _inputBlock;
    media::AudioBufferPtr _outputBlock;
    // The driver's own format, for wrapping raw samples.
    media::AudioBuffer::FormatPtr _rawFormat;
};

extern template class MultiAbonentServiceDriverT<LoggingDriverInfo>;
extern template class MultiAbonentServiceDriverT<GeneratorDriverInfo>;

}  // namespace quillon
