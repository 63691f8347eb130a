#include "engine/mixer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "config/app_config.h"
#include "config/driver_validation.h"
#include "core/service_brain.h"
#include "engine/analyzer_report_relay.h"
#include "engine/engine_error.h"
#include "processors/gain_adjuster.h"
#include "runtime/background_worker.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace quillon {

namespace {

void StoreLongest(std::atomic<uint64_t>& longest, uint64_t value)
{
    uint64_t current = longest.load(std::memory_order_relaxed);
    while (value > current && !longest.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

Mixer::Mixer(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
             std::shared_ptr<os::BackgroundWorker> worker)
    : Mixer(brain, std::move(netManager), std::move(worker), GetRegisteredDriverFactory())
{}

Mixer::Mixer(Core::IServiceBrain& brain, std::shared_ptr<Network::INetManager> netManager,
             std::shared_ptr<os::BackgroundWorker> worker, DriverFactory factory)
    : _worker(std::move(worker)), _brain(brain), _netManager(std::move(netManager)),
      _factory(std::move(factory)), _processLog(Environment()->DebugLog()),
      _reports(std::make_shared<AnalyzerReportRelay>(brain))
{}

Mixer::~Mixer()
{
    _reports->Stop();
}

ErrInfo Mixer::Init()
{
    std::lock_guard control(_control);
    const auto appConfig = _brain.GetKeyStorage()->GetValue<AppConfigValue>(AppConfigTypeId);
    if (!appConfig) {
        return EngineFailure("Init", L"Can't read AppConfig");
    }
    if (_worker) {
        const uint64_t threads = appConfig->ProcThreadsCount != 0 ? appConfig->ProcThreadsCount
                                                                  : std::thread::hardware_concurrency();
        // A pool without threads would take the loggers' jobs and never run them.
        _worker->StartThreads(threads != 0 ? threads : 1);
    }
    _reports->Start();
    _initDrivers();
    _started.store(true, std::memory_order_release);
    return ErrInfo();
}

void Mixer::_initDrivers()
{
    DriverTable dropped;
    {
        ControlHold hold(*this);
        dropped.swap(_drivers);
    }
    std::vector<DriverConfigValue::ConstPtr> configs;
    _brain.GetKeyStorage()->EnumerateValues<DriverConfigValue>(
        [&](const std::wstring&, const DriverConfigValue::ConstPtr& value) {
            configs.push_back(value);
            return true;
        });
    for (const auto& config : configs) {
        ErrInfo started = _StartDriver(*config);
        if (!started) {
            _LogProblem(L"Driver [" + config->DriverId + L"] is not started: " + started.GetErrorStr());
            started.Silent();
        }
    }
}

ErrInfo Mixer::Start()
{
    _started.store(true, std::memory_order_release);
    return ErrInfo();
}

void Mixer::Stop()
{
    std::lock_guard control(_control);
    if (!_started.load(std::memory_order_acquire)) {
        return;
    }
    ContextTable contexts;
    std::vector<StreamContext*> cycle;
    {
        ControlHold hold(*this);
        contexts.swap(_streamContexts);
        cycle.swap(_cycle);
    }
    for (const auto& [id, driver] : _drivers) {
        driver->Stop();
    }
    // The chains go now, while the worker still takes their loggers' last writes.
    for (const auto& [key, context] : contexts) {
        if (context->_destinationDriverPtr->QueryMediaSource() == context->_chainEnd) {
            context->_destinationDriverPtr->ConnectMediaSource(nullptr);
        }
    }
    contexts.clear();
    _started.store(false, std::memory_order_release);
    _reports->Stop();
    if (_worker) {
        // The loggers' last jobs were queued before this one: once it has run, every one of them has
        // been taken by a thread, and a stopping pool finishes what its threads have taken.
        if (_worker->Started()) {
            const auto workflow = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
            _worker->AddJob(workflow, [] {});
            _worker->Wait(workflow);
        }
        _worker->StopThreads();
    }
}

void Mixer::OnSyncError()
{
    if (!_started.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(_lock);
    for (const auto& [id, driver] : _drivers) {
        driver->OnSyncError();
    }
}

void Mixer::SetGain(const std::wstring& driverId, float gain)
{
    std::lock_guard control(_control);
    const auto context = _findStreamContext(media::MediaStreamID(driverId));
    if (!context) {
        return;
    }
    if (const auto adjuster = media::Cast<media::IGainAdjuster>(context->_gainAdjuster)) {
        adjuster->SetGain(static_cast<double>(gain), 1.0);
    }
}

float Mixer::GetGain(const std::wstring& driverId)
{
    std::lock_guard control(_control);
    const auto context = _findStreamContext(media::MediaStreamID(driverId));
    if (!context) {
        return 0.0f;
    }
    const auto adjuster = media::Cast<media::IGainAdjuster>(context->_gainAdjuster);
    return adjuster ? static_cast<float>(adjuster->GetCurrentGain()) : 0.0f;
}

void Mixer::CollectStatistics(std::wostringstream& out)
{
    std::vector<std::pair<std::wstring, std::shared_ptr<IAudioDriver>>> drivers;
    {
        std::lock_guard control(_control);
        drivers.assign(_drivers.begin(), _drivers.end());
    }
    const std::wstring lineBreak = _processLog ? _processLog->lineBreak : std::wstring(L"\r\n");
    for (const auto& [id, driver] : drivers) {
        out << lineBreak << L"STATISTICS: [" << id << L"L]";
        driver->CollectStatistics(out);
    }
}

std::shared_ptr<IAudioDriver> Mixer::CreateDriver(Velorum::Core::ServiceType type)
{
    return _factory.Create(type, DriverFactoryArgs{_brain, _worker, _netManager});
}

ErrInfo Mixer::StartDriver(const DriverConfig& config)
{
    std::lock_guard control(_control);
    ErrInfo started = _StartDriver(config);
    if (!started) {
        // Logged here, with the id: a caller that drops the result would log a text that names no driver.
        _LogProblem(L"Driver [" + config.DriverId + L"] is not started: " + started.GetErrorStr());
        started.Silent();
    }
    return started;
}

StartableDriverConfig Mixer::_CheckStartable(const DriverConfig& config) const
{
    return CheckAndRepairDriver(config,
                                [this](Velorum::Core::ServiceType type) { return _factory.HasKind(type); });
}

ErrInfo Mixer::_StartDriver(const DriverConfig& config)
{
    // Checked first: a second driver would open the same sockets and files.
    if (_drivers.count(config.DriverId) != 0) {
        return EngineFailure("StartDriver", L"Driver already exists");
    }
    // Checked before the driver allocates anything per channel: the rule REST and the start-up walk apply.
    // What the check repairs (a record stored before it was repaired) is what starts.
    const StartableDriverConfig checked = _CheckStartable(config);
    if (!checked.result.IsOk()) {
        return checked.result;
    }
    std::shared_ptr<IAudioDriver> driver = CreateDriver(config.GetServiceType());
    if (!driver) {
        return EngineFailure("StartDriver", L"Can't create audio driver");
    }
    if (ErrInfo result = driver->Init(checked.Running(config)); !result) {
        return result;
    }
    if (ErrInfo result = driver->Start(); !result) {
        return result;
    }
    ControlHold hold(*this);
    _drivers.emplace(config.DriverId, std::move(driver));
    return ErrInfo();
}

ErrInfo Mixer::RemoveDriver(const DriverConfig& config)
{
    std::lock_guard control(_control);
    const auto found = _drivers.find(config.DriverId);
    if (found == _drivers.end()) {
        return ErrInfo();
    }
    const std::shared_ptr<IAudioDriver> driver = found->second;
    ContextTable kept;
    std::vector<StreamContext*> cycle;
    std::vector<std::shared_ptr<StreamContext>> dropped;
    for (const auto& [key, context] : _streamContexts) {
        if (context->_sourceDriver != driver && context->_destinationDriverPtr != driver) {
            kept.emplace(key, context);
            cycle.push_back(context.get());
        } else {
            dropped.push_back(context);
        }
    }
    // What the destinations held, released after the lock.
    std::vector<std::shared_ptr<media::IMediaSource>> released;
    DriverTable::node_type removed;
    {
        ControlHold hold(*this);
        _streamContexts.swap(kept);
        _cycle.swap(cycle);
        removed = _drivers.extract(found);
        _ReleaseDestinations(dropped, released);
        if (auto own = driver->QueryMediaSource()) {
            released.push_back(std::move(own));
            driver->ConnectMediaSource(nullptr);
        }
    }
    driver->Stop();
    return ErrInfo();
}

void Mixer::_ReleaseDestinations(const std::vector<std::shared_ptr<StreamContext>>& dropped,
                                 std::vector<std::shared_ptr<media::IMediaSource>>& released)
{
    for (const auto& context : dropped) {
        const auto& destination = context->_destinationDriverPtr;
        // A destination that pulls something else by now keeps it.
        if (destination->QueryMediaSource() == context->_chainEnd) {
            released.push_back(context->_chainEnd);
            destination->ConnectMediaSource(nullptr);
        }
    }
}

std::shared_ptr<IAudioDriver> Mixer::FindDriver(const std::wstring& driverId)
{
    std::lock_guard control(_control);
    return _FindDriver(driverId);
}

std::shared_ptr<IAudioDriver> Mixer::_FindDriver(const std::wstring& driverId) const
{
    const auto found = _drivers.find(driverId);
    return found != _drivers.end() ? found->second : nullptr;
}

Mixer::CheckedDriver Mixer::_checkAndStartDriver(const std::wstring& driverId)
{
    if (auto driver = _FindDriver(driverId)) {
        return {ErrInfo(), std::move(driver)};
    }
    const auto config = _brain.GetKeyStorage()->GetValue<DriverConfigValue>(driverId);
    if (!config) {
        ErrInfo missing = EngineFailure("_checkAndStartDriver", L"Can't find driver config for " + driverId);
        _LogChain(0, missing.GetErrorStr());
        return {missing, nullptr};
    }
    // A configuration that can never start was logged when it was refused; each link to it says no more.
    if (ErrInfo startable = _CheckStartable(*config).result; !startable.IsOk()) {
        startable.Silent();
        return {EngineFailure("_checkAndStartDriver", driverId + L" " + startable.GetErrorStr()), nullptr};
    }
    ErrInfo started = _StartDriver(*config);
    if (!started) {
        ErrInfo failed = EngineFailure("_checkAndStartDriver", driverId + L" " + started.GetErrorStr());
        started.Silent();
        _LogChain(0, failed.GetErrorStr());
        return {failed, nullptr};
    }
    return {ErrInfo(), _FindDriver(driverId)};
}

void Mixer::Execute()
{
    if (!_started.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        const auto began = std::chrono::steady_clock::now();
        lock.lock();
        const auto waited = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
                .count());
        _waitedCycles.fetch_add(1, std::memory_order_relaxed);
        StoreLongest(_longestWaitNs, waited);
    }
    _cycles.fetch_add(1, std::memory_order_relaxed);
    // One system call for all the cycle's datagrams instead of one each. Nothing in the cycle reads what a
    // send did (results and counters arrive at the flush), and the flush comes before the cycle waits for
    // the next tick, so no datagram leaves later than one cycle's work.
    const Network::UdpSendBatch::Scope sends(_sendBatch);
    // Each link's objects are cold by its next cycle: the loads of the links ahead start early, each
    // once what leads to it came in a link earlier: the context three ahead, the drivers two ahead and
    // the source's block one ahead.
    StreamContext* const* links = _cycle.data();
    const size_t count = _cycle.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + 3 < count) {
            __builtin_prefetch(links[i + 3]);
        }
        if (i + 2 < count) {
            links[i + 2]->Prefetch();
        }
        if (i + 1 < count) {
            links[i + 1]->PrefetchBlock();
        }
        // A failure writes itself to the process log as it is dropped.
        links[i]->Process();
    }
}

MixerCycleFigures Mixer::GetCycleFigures() const
{
    MixerCycleFigures figures;
    figures.cycles = _cycles.load(std::memory_order_relaxed);
    figures.waitedCycles = _waitedCycles.load(std::memory_order_relaxed);
    figures.longestLockWaitNs = _longestWaitNs.load(std::memory_order_relaxed);
    figures.longestControlHoldNs = _longestHoldNs.load(std::memory_order_relaxed);
    figures.droppedReports = _reports->GetDroppedReports();
    return figures;
}

void Mixer::ResetCycleFigures()
{
    _cycles.store(0, std::memory_order_relaxed);
    _waitedCycles.store(0, std::memory_order_relaxed);
    _longestWaitNs.store(0, std::memory_order_relaxed);
    _longestHoldNs.store(0, std::memory_order_relaxed);
}

void Mixer::_NoteHold(std::chrono::steady_clock::duration held)
{
    StoreLongest(_longestHoldNs,
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()));
}

std::shared_ptr<StreamContext> Mixer::FindStreamContext(const std::wstring& sourceId)
{
    std::lock_guard control(_control);
    return _findStreamContext(media::MediaStreamID(sourceId));
}

std::shared_ptr<StreamContext> Mixer::_findStreamContext(const media::MediaStreamID& id) const
{
    const auto found = _streamContexts.find(id.GetHash());
    return found != _streamContexts.end() ? found->second : nullptr;
}

void Mixer::SetLog(std::shared_ptr<IDebugLog> log, std::wstring prefix)
{
    std::lock_guard control(_control);
    _log = std::move(log);
    _logPrefix = std::move(prefix);
}

void Mixer::_LogChain(int level, const std::wstring& text) const
{
    if (_log) {
        _log->LogRecord(_logPrefix + text, level);
    }
}

void Mixer::_LogProblem(const std::wstring& text) const
{
    if (_processLog) {
        _processLog->LogRecord(L"Mixer: " + text);
    }
}

}  // namespace quillon
