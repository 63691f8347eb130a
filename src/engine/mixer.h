#pragma once

#include "common/err_info.h"
#include "config/driver_config.h"
#include "config/driver_validation.h"
#include "config/mixer_config.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"
#include "engine/stream_context.h"
#include "media/elements/media_stream_id.h"
#include "net/udp_send_batch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

class IDebugLog;

namespace Core {
class IServiceBrain;
}
namespace Network {
class INetManager;
}
namespace os {
class BackgroundWorker;
}

namespace quillon {

class AnalyzerReportRelay;

// What the audio controller needs of the mixer.
class IMixer
{
public:
    virtual ErrInfo Init() = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    virtual void OnSyncError() = 0;
    virtual void SetGain(const std::wstring& driverId, float gain) = 0;
    virtual float GetGain(const std::wstring& driverId) = 0;
    virtual void CollectStatistics(std::wostringstream& out) = 0;

protected:
    ~IMixer() = default;
};

// How the audio cycle has fared since the last reset.
struct MixerCycleFigures
{
    uint64_t cycles = 0;
    // Cycles that found the lock taken by the control side, and the longest such wait.
    uint64_t waitedCycles = 0;
    uint64_t longestLockWaitNs = 0;
    // The longest time the control side held the lock: what a cycle may have to wait.
    uint64_t longestControlHoldNs = 0;
    // Analyzer reports that found no free event or a full queue.
    uint64_t droppedReports = 0;
};

// The audio engine's hub: the running drivers (one per stored driver configuration, made by the driver
// factory) and one stream context per connected link of the mixer configuration, all of which Execute
// runs once per audio cycle.
//
// Two threads meet here. The control side (the brain thread; one caller at a time) starts and removes
// drivers and applies configurations: it builds drivers and chains without the cycle's lock and takes
// that lock only to swap finished tables in, so the cycle waits microseconds. The cycle side (the audio
// clock's thread) runs Execute and OnSyncError, which neither allocate nor wait on the control side's
// work. Control calls must not come from inside the cycle.
class Mixer : public IMixer
{
public:
    // Takes the process's registered driver kinds.
    Mixer(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
          std::shared_ptr<os::BackgroundWorker> worker);
    Mixer(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
          std::shared_ptr<os::BackgroundWorker> worker, DriverFactory factory);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;
    // Stops nothing but the report relay: the owner calls Stop first.
    ~Mixer();

    // Reads "AppConfig", starts the worker's threads and one driver per stored driver configuration;
    // succeeds whatever the drivers' starts gave (each failure is logged).
    ErrInfo Init() override;
    ErrInfo Start() override;
    // Clears the stream contexts, then stops the drivers (outside the cycle's lock) and the worker.
    void Stop() override;
    bool IsStarted() const override { return _started.load(std::memory_order_acquire); }
    void OnSyncError() override;
    // Ramps the gain adjuster on the link of the source driver to gain over one second.
    void SetGain(const std::wstring& driverId, float gain) override;
    // 0 when the source's link has no gain adjuster.
    float GetGain(const std::wstring& driverId) override;
    void CollectStatistics(std::wostringstream& out) override;

    std::shared_ptr<IAudioDriver> CreateDriver(Velorum::Core::ServiceType type);
    // Logs a failure with the driver's id, and returns it.
    ErrInfo StartDriver(const DriverConfig& config);
    // Removes the driver and every link that uses it; success also when no such driver runs.
    ErrInfo RemoveDriver(const DriverConfig& config);
    std::shared_ptr<IAudioDriver> FindDriver(const std::wstring& driverId);

    // One audio cycle: every stream context moves one block. The cycle's UDP sends go out together when
    // it ends, before it returns.
    void Execute();

    // Applies a mixer configuration: links whose drivers and chain settings are unchanged keep their
    // chains; the others are built anew, and destinations left without a link pull nothing. An empty
    // pointer changes nothing. Returns the last link's result; every failed link is logged.
    ErrInfo UpdateMediaChains(MixerConfigValue::ConstPtr config);
    // Builds and connects one link, replacing the source's previous link and any link to the destination.
    ErrInfo ConnectDrivers(const std::wstring& source, const std::wstring& destination);
    // Takes the stored mixer configuration as the applied one; changes no chain.
    ErrInfo DisconnectDrivers(const DriverConfig& source, const DriverConfig& destination);

    // The link of the source driver, or empty.
    std::shared_ptr<StreamContext> FindStreamContext(const std::wstring& sourceId);
    // An optional sink for the chain builder's messages, each preceded by prefix.
    void SetLog(std::shared_ptr<IDebugLog> log, std::wstring prefix);

    MixerCycleFigures GetCycleFigures() const;
    void ResetCycleFigures();

private:
    using ContextTable = std::unordered_map<uint64_t, std::shared_ptr<StreamContext>>;
    using DriverTable = std::unordered_map<std::wstring, std::shared_ptr<IAudioDriver>>;

    struct CheckedDriver
    {
        ErrInfo result;
        std::shared_ptr<IAudioDriver> driver;
    };
    // A chain step's result and the chain's end afterwards.
    struct ChainStep
    {
        ErrInfo result;
        std::shared_ptr<media::IMediaSource> chain;
    };
    // The control side's hold of the cycle's lock, timed.
    class ControlHold
    {
    public:
        explicit ControlHold(Mixer& mixer)
            : _mixer(mixer), _lock(mixer._lock), _began(std::chrono::steady_clock::now())
        {}
        ControlHold(const ControlHold&) = delete;
        ControlHold& operator=(const ControlHold&) = delete;
        ~ControlHold() { _mixer._NoteHold(std::chrono::steady_clock::now() - _began); }

    private:
        Mixer& _mixer;
        std::lock_guard<std::mutex> _lock;
        std::chrono::steady_clock::time_point _began;
    };
    struct LinkDrivers
    {
        std::shared_ptr<IAudioDriver> source;
        std::shared_ptr<IAudioDriver> destination;
    };

    // Everything below runs with _control held.
    void _initDrivers();
    ErrInfo _StartDriver(const DriverConfig& config);
    // The shared start rule, with the kinds this mixer's factory makes.
    StartableDriverConfig _CheckStartable(const DriverConfig& config) const;
    CheckedDriver _checkAndStartDriver(const std::wstring& driverId);
    std::shared_ptr<IAudioDriver> _FindDriver(const std::wstring& driverId) const;
    // Checks both drivers' configurations and starts the drivers that do not run yet.
    ErrInfo _PrepareLink(const std::wstring& source, const std::wstring& destination, LinkDrivers& drivers);
    ChainSettings _ReadChainSettings(const std::wstring& source, const std::wstring& destination) const;
    std::shared_ptr<StreamContext> _BuildChain(const std::wstring& source, const std::wstring& destination,
                                               const LinkDrivers& drivers, const ChainSettings& settings);
    ChainStep _attachResampler(media::MediaStreamID id, std::shared_ptr<media::AudioFormat> in,
                               std::shared_ptr<media::AudioFormat> out,
                               std::shared_ptr<media::IMediaSource> chain);
    ChainStep _attachGainAdjuster(const media::MediaStreamID& id, std::shared_ptr<media::IMediaSource> chain);
    ChainStep _attachPeakAndSilenceAnalyzer(const media::MediaStreamID& id,
                                            std::shared_ptr<media::IMediaSource> chain,
                                            std::shared_ptr<LinkReports>& reports);
    ChainStep _attachAudioLogger(std::shared_ptr<media::IMediaSource> chain, const media::MediaStreamID& id,
                                 const std::wstring& driverId, unsigned sampleRate, unsigned channels,
                                 const std::wstring& name);
    std::shared_ptr<StreamContext> _findStreamContext(const media::MediaStreamID& id) const;
    ErrInfo _validateLinks();
    // Connects the new chains to their destinations, disconnects the destinations of the links that go and
    // swaps the table in, under the cycle's lock; the replaced table and chains are released after it, so
    // a driver no link uses any more is held by the driver table alone.
    void _Install(ContextTable table, const std::vector<std::shared_ptr<StreamContext>>& toConnect,
                  MixerConfigValue::ConstPtr config, bool setConfig);
    // Under the cycle's lock: each destination of a link that goes lets its chain go, which holds the
    // link's source driver; a destination left holding it would keep that driver, and its sockets, alive
    // after the driver is removed or replaced. What they held goes into released, for after the lock.
    void _ReleaseDestinations(const std::vector<std::shared_ptr<StreamContext>>& dropped,
                              std::vector<std::shared_ptr<media::IMediaSource>>& released);
    void _NoteHold(std::chrono::steady_clock::duration held);
    void _LogChain(int level, const std::wstring& text) const;
    void _LogProblem(const std::wstring& text) const;

    std::shared_ptr<os::BackgroundWorker> _worker;
    // The cycle's lock: held by Execute and OnSyncError, and briefly by the control side to change the
    // tables below.
    mutable std::mutex _lock;
    std::atomic<bool> _started{false};
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    Core::IServiceBrain& _brain;
    std::shared_ptr<Network::INetManager> _netManager;
    MixerConfigValue::ConstPtr _mixerConfig;
    DriverTable _drivers;
    ContextTable _streamContexts;
    // The stream contexts in table order, walked by the cycle.
    std::vector<StreamContext*> _cycle;
    // The synchronous UDP sends of one cycle, used under the cycle's lock.
    Network::UdpSendBatch _sendBatch;

    const DriverFactory _factory;
    // Serialises the control side; recursive so that a driver may ask for another while being started.
    mutable std::recursive_mutex _control;
    std::shared_ptr<IDebugLog> _processLog;
    std::shared_ptr<AnalyzerReportRelay> _reports;

    std::atomic<uint64_t> _cycles{0};
    std::atomic<uint64_t> _waitedCycles{0};
    std::atomic<uint64_t> _longestWaitNs{0};
    std::atomic<uint64_t> _longestHoldNs{0};
};

}  // namespace quillon
