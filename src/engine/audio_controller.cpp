/*
 * Ties the mixer to the brain's stored configuration and to the audio clock. _Setup derives the
 * cycle from the settings, starts the worker pool, initializes the mixer, subscribes to storage
 * and starts the clock last. From then on each tick enters OnSync, which runs a mixer cycle and
 * times it, while storage notifications and the set-gain event become calls on the mixer. Deinit
 * and _Cleanup both stop the mixer before the clock, and they share _targetAdded so that the clock
 * target is removed once.
 */
#include "engine/audio_controller.h"

#include "common/component_info.h"
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/mixer_config.h"
#include "engine/mixer.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "runtime/background_worker.h"
#include "storage/key_storage.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace quillon {

namespace {

constexpr uint32_t kMaxSigned = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

std::map<std::string, std::string> ConstantLabels(Core::IServiceBrain& brain)
{
    return {{metrics::LabelCompQuillonAudioMultiProcessor.first,
             metrics::LabelCompQuillonAudioMultiProcessor.second},
            metrics::MakeLabelDeviceId(brain.GetAppId())};
}

}  // namespace

AudioCycleSettings GetAudioCycleSettings(const AppConfig& config)
{
    AudioCycleSettings result;
    // A negative stored value arrives wrapped to above the signed range.
    result.threads = config.ProcThreadsCount > kMaxSigned ? 0 : config.ProcThreadsCount;
    // Samples per cycle, or 0 when the pair is unusable: 48000 Hz and 20 ms give 960000 / 1000 =
    // 960. The division truncates, so 100 Hz and 5 ms give 500 / 1000 = 0 and count as unusable
    // too.
    const auto cycle = [](uint32_t rate, uint32_t milliseconds) -> uint32_t {
        if (rate == 0 || milliseconds == 0 || rate > kMaxSigned || milliseconds > kMaxSigned) {
            return 0;
        }
        // Widened to 64 bits so the overflow test sees the true product. The limit applies before
        // the division: 48000 Hz with 100000 ms is 4800000000 and is rejected, although the
        // quotient would fit.
        const uint64_t product = uint64_t{rate} * milliseconds;
        return product > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(product / 1000);
    };
    result.sampleRate = config.AudioSampleRate;
    result.samplesPerCycle = cycle(config.AudioSampleRate, config.AudioCycleTime);
    // Rate and cycle time are replaced as a pair, even if only one was bad, so the reported rate
    // matches the sample count. The thread count is kept.
    if (result.samplesPerCycle == 0) {
        const AppConfig defaults;
        result.usable = false;
        result.sampleRate = defaults.AudioSampleRate;
        result.samplesPerCycle = cycle(defaults.AudioSampleRate, defaults.AudioCycleTime);
    }
    return result;
}

AudioController::AudioController(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
                                 std::shared_ptr<Network::PacketPipeManager> pipeManager)
    : AudioController(brain, std::move(netManager), std::move(pipeManager), GetRegisteredDriverFactory())
{}

// The initializers depend on the declaration order in the class: _netManager and _worker must come
// before _mixer, which is built from them. The parameter netManager has been moved from by then,
// so the member is passed.
AudioController::AudioController(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
                                 std::shared_ptr<Network::PacketPipeManager> pipeManager,
                                 DriverFactory factory)
    : Core::Controller<Core::IServiceBrain, ControllerId>(brain, ControllerId::Audio, Sync::kStartEventId,
                                                          Sync::kStopEventId),
      AudioControllerMetrics(brain.GetMetrics(), ConstantLabels(brain)), _log(Environment()->DebugLog()),
      _pipeManager(std::move(pipeManager)), _netManager(std::move(netManager)),
      _syncManager(
          Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Quillon.AudioController.SyncMan"}, true)),
      _worker(std::make_shared<os::BackgroundWorker>(L"quillon::audiocontroller::BackgroundWorker")),
      _mixer(std::make_shared<Mixer>(brain, _netManager, _worker, std::move(factory)))
{
    if (_log) {
        _log->IsLogEnabled(L"QuillonAudioController");
    }
    _mixer->SetLog(_log, _logPrefix);
    _Log(L"Created", 1);
}

AudioController::~AudioController()
{
    // Stops the clock and the mixer before anything is taken apart. In a destructor this call
    // resolves to this class's own _Cleanup, not to an override in a derived class.
    _Cleanup();
    // The handlers capture this, so they must be gone from the brain before the object is.
    for (const auto& handler : _handlers) {
        _brain.RemoveEventHandler(handler);
    }
    _Log(L"Destroyed", 1);
    // The mixer goes before the pool and the clock it uses.
    _mixer.reset();
}

void AudioController::_Setup()
{
    _Log(L"Setup", 1);
    const auto appConfig = _brain.GetValueT<AppConfigValue>();
    AudioCycleSettings cycle;
    if (appConfig) {
        cycle = GetAudioCycleSettings(*appConfig);
        if (!cycle.usable) {
            _Log(wstring_format(L"AudioSampleRate %u with AudioCycleTime %u gives no audio cycle; %u Hz with "
                                L"%u samples per cycle are used",
                                appConfig->AudioSampleRate, appConfig->AudioCycleTime, cycle.sampleRate,
                                cycle.samplesPerCycle),
                 0);
        }
        // Started here with the checked count, the pool keeps it when the mixer starts it again.
        _worker->StartThreads(cycle.threads != 0 ? cycle.threads
                                                 : std::max(1u, std::thread::hardware_concurrency()));
    }
    // On failure nothing is subscribed, the clock stays stopped and _started remains false.
    if (!_mixer->Init()) {
        return;
    }
    // Applies the links already in storage; _OnMixerConfigs takes the later changes.
    if (const auto mixerConfig = _brain.GetValueT<MixerConfigValue>()) {
        _mixer->UpdateMediaChains(mixerConfig);
    }
    _subscribeStorage();
    // The clock gets its frequency and target before Start, so the first tick already finds the
    // links and the subscriptions in place.
    _syncManager->SetSyncFreq(static_cast<int>(cycle.sampleRate), static_cast<int>(cycle.samplesPerCycle));
    _syncManager->AddTarget(this);
    _targetAdded = true;
    _started = true;
    _syncManager->Start();
}

void AudioController::_subscribeStorage()
{
    const auto& storage = _brain.GetKeyStorage();
    // A changed AppConfig has no effect on a running engine; the settings are read in _Setup.
    _subscriptions.push_back(storage->SubscribeValueChangedByType(AppConfigTypeId, [](const auto&) {}));
    _subscriptions.push_back(storage->SubscribeValueChangedByType(
        DriverConfigTypeId,
        [this](const std::vector<Storage::NotifyStruct>& changes) { _OnDriverConfigs(changes); }));
    _subscriptions.push_back(storage->SubscribeValueChangedByType(
        MixerConfigTypeId,
        [this](const std::vector<Storage::NotifyStruct>& changes) { _OnMixerConfigs(changes); }));
    _subscriptions.push_back(storage->SubscribeValueChangedByType(L"DriverState", [](const auto&) {}));
    // _Cleanup leaves _handlers filled, so this test keeps a second _Setup from registering again,
    // which would apply each gain event twice.
    if (_handlers.empty()) {
        _handlers.push_back(_brain.AddEventHandler(Sync::QuillonAudioSetGainEvent::kId,
                                                   [this](const Sync::Event& event) { _OnSetGain(event); }));
    }
}

void AudioController::_OnDriverConfigs(const std::vector<Storage::NotifyStruct>& changes)
{
    // The pair of values selects the case: only old is a removal, only new is an addition, and
    // both with different serialized text is a restart. A rewrite with equal content leaves the
    // driver running.
    for (const auto& change : changes) {
        const auto old = DriverConfigValue::Cast(change.oldValue);
        const auto now = DriverConfigValue::Cast(change.newValue);
        if (old && !now) {
            _mixer->RemoveDriver(*old);
            // Debug parameters are stored under a key made from the driver's id, so they are
            // erased with the driver. The cast limits this to a value of the expected type.
            const std::wstring key = DriverDebugParams::GetStorageKey(old->DriverId);
            const auto& storage = _brain.GetKeyStorage();
            if (DriverDebugParamsValue::Cast(storage->GetAnyTypeValue(key))) {
                storage->SetAnyTypeValue(key, nullptr, nullptr);
            }
        } else if (!old && now) {
            _mixer->StartDriver(*now);
        } else if (old && now && old->Serialize(nullptr) != now->Serialize(nullptr)) {
            // A restart needs the removal first; the removal takes the driver's links with it, and the
            // applied configuration brings them back while every other link keeps its chain.
            _mixer->RemoveDriver(*old);
            _mixer->StartDriver(*now);
            if (const auto mixerConfig = _brain.GetValueT<MixerConfigValue>()) {
                _mixer->UpdateMediaChains(mixerConfig);
            }
        }
    }
}

void AudioController::_OnMixerConfigs(const std::vector<Storage::NotifyStruct>& changes)
{
    for (const auto& change : changes) {
        _mixer->UpdateMediaChains(MixerConfigValue::Cast(change.newValue));
    }
}

void AudioController::_OnSetGain(const Sync::Event& event)
{
    // Handlers are registered by number, so the cast confirms the type before the fields are read.
    const auto* setGain = dynamic_cast<const Sync::QuillonAudioSetGainEvent*>(&event);
    if (!setGain) {
        _Log(L"Event 14 is not a set-gain event; ignored", 0);
        return;
    }
    _mixer->SetGain(setGain->DriverId, setGain->Gain);
}

void AudioController::OnSync(Network::ISyncSource*, long position, int)
{
    if (!_syncManager || !_syncManager->IsStarted()) {
        return;
    }
    // The first position 0 is the normal start of the clock. A later one is counted as a sync
    // error and reported to the mixer, and the cycle still runs.
    if (position == 0) {
        if (_firstZero) {
            _firstZero = false;
        } else {
            _mixer->OnSyncError();
            _Log(L" SyncManager: Sync error", 0);
            if (_syncErrors) {
                _syncErrors->Increment();
            }
        }
    }
    // One reading ends the idle span and begins the cycle, so the two meet without a gap. With t0
    // = 1000, t1 = 1400 and the next t0 = 10000, the cycle takes 400 microseconds and the idle
    // span 8600.
    const long t0 = static_cast<long>(HRT_GetMicrosec());
    if (_idleTime) {
        _idleTime->End(t0);
    }
    if (_mixer->IsStarted()) {
        _mixer->Execute();
    }
    const long t1 = static_cast<long>(HRT_GetMicrosec());
    if (_cycleTime) {
        _cycleTime->Observe(t0, t1);
    }
    if (_idleTime) {
        _idleTime->Begin(t1);
    }
}

void AudioController::CollectStatistics(std::wostringstream& out)
{
    AudioControllerMetrics::CollectStatistics(out);
    // This is the controller's own _mutex, not the private one of the same name that the base call
    // has already released. It keeps _Cleanup from stopping the mixer while its statistics are
    // collected.
    std::lock_guard lock(_mutex);
    if (_mixer && _mixer->IsStarted()) {
        _mixer->CollectStatistics(out);
    }
}

void AudioController::Deinit()
{
    _Log(L"Deinit", 1);
    _mixer->Stop();
    if (_syncManager->IsStarted()) {
        _syncManager->Stop();
    }
    // Clearing the flag makes the later _Cleanup skip DelTarget.
    if (_targetAdded) {
        _syncManager->DelTarget(this);
        _targetAdded = false;
    }
}

// Runs after Deinit and again from the destructor, so each step must bear repetition. The lock
// ends before the base class cleans up.
void AudioController::_Cleanup()
{
    _Log(L"Cleanup", 1);
    {
        std::lock_guard lock(_mutex);
        _mixer->Stop();
        _syncManager->Stop();
        if (_targetAdded) {
            _syncManager->DelTarget(this);
            _targetAdded = false;
        }
        _started = false;
    }
    Core::Controller<Core::IServiceBrain, ControllerId>::_Cleanup();
}

void AudioController::_Log(const std::wstring& text, int level) const
{
    if (_log) {
        _log->LogRecord(_logPrefix + text, level);
    }
}

void RegisterAudioController()
{
    Core::RegisterServiceController(ControllerId::Audio, [](Core::IServiceBrain& brain) {
        return std::make_unique<AudioController>(brain, brain.GetNetManager(), brain.GetPacketPipeManager());
    });
}

}  // namespace quillon
