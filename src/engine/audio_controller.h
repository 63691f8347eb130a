#pragma once

#include "config/app_config.h"
#include "core/controller.h"
#include "core/event.h"
#include "core/service_brain.h"
#include "core/service_controllers.h"
#include "engine/audio_controller_metrics.h"
#include "engine/driver_factory.h"
#include "rtp/clock/sync_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class IDebugLog;

namespace os {
class BackgroundWorker;
}
namespace Storage {
struct NotifyStruct;
}

namespace Sync {

// Changes the gain of the link whose source is the driver.
class QuillonAudioSetGainEvent : public Event
{
public:
    static constexpr uint32_t kId = 14;

    QuillonAudioSetGainEvent(std::wstring driverId, float gain)
        : Event(kId), DriverId(std::move(driverId)), Gain(gain)
    {}

    std::wstring DriverId;
    float Gain;
};

}  // namespace Sync

namespace quillon {

class Mixer;

// What the audio clock runs at, from the stored settings.
struct AudioCycleSettings
{
    uint32_t sampleRate = 0;
    uint32_t samplesPerCycle = 0;
    uint64_t threads = 0;  // 0: one per hardware thread
    // False when the stored values give no usable cycle and the defaults stand in.
    bool usable = true;
};

// Settings that give no cycle (a rate or cycle time of 0 or negative, fewer than 1 sample per cycle, a
// product beyond 32 bits) are replaced by the defaults of a new AppConfig; a negative thread count
// counts as 0.
AudioCycleSettings GetAudioCycleSettings(const AppConfig& config);

// Controller 1 of the service brain: owns the mixer, its worker pool and the audio clock. It starts the
// engine on the brain's start event, keeps the mixer in step with the stored drivers and links, runs
// one mixer cycle per clock tick on the clock's thread, and stops the engine in Deinit, before any
// controller cleans up.
class AudioController : public Core::Controller<Core::IServiceBrain, ControllerId>,
                        protected AudioControllerMetrics,
                        public Network::ISyncTarget,
                        public Core::IAudioEngineController
{
public:
    AudioController(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
                    std::shared_ptr<Network::PacketPipeManager> pipeManager);
    // With the mixer's driver kinds given, for tests.
    AudioController(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
                    std::shared_ptr<Network::PacketPipeManager> pipeManager, DriverFactory factory);
    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;
    ~AudioController() override;

    // Brain thread: stops the mixer, then the clock.
    void Deinit() override;
    void CollectStatistics(std::wostringstream& out) override;
    // One clock tick, on the clock's thread.
    void OnSync(Network::ISyncSource* source, long position, int rate) override;

    bool IsStarted() const { return _started.load(); }
    Mixer& GetMixer() { return *_mixer; }
    Network::ISyncManager& GetSyncManager() { return *_syncManager; }

protected:
    void _Setup() override;
    void _Cleanup() override;

private:
    void _subscribeStorage();
    void _OnDriverConfigs(const std::vector<Storage::NotifyStruct>& changes);
    void _OnMixerConfigs(const std::vector<Storage::NotifyStruct>& changes);
    void _OnSetGain(const Sync::Event& event);
    void _Log(const std::wstring& text, int level) const;

    std::shared_ptr<IDebugLog> _log;
    const std::wstring _logPrefix = L"QuillonAudioController: ";
    std::shared_ptr<Network::PacketPipeManager> _pipeManager;
    std::shared_ptr<Network::INetManager> _netManager;
    std::shared_ptr<Network::ISyncManager> _syncManager;
    std::shared_ptr<os::BackgroundWorker> _worker;
    std::mutex _mutex;
    std::atomic<bool> _started{false};
    // Whether the clock calls this controller.
    bool _targetAdded = false;
    // Clock thread only.
    bool _firstZero = true;
    std::shared_ptr<Mixer> _mixer;
    std::vector<Sync::EventHandlerId> _handlers;
};

// Puts the audio controller into the service's controller table as controller 1.
void RegisterAudioController();

}  // namespace quillon
