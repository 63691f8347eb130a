#include "rtp/clock/sync_manager.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/numbers/rational.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "rtp/clock/sync_time_line.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Network {

namespace {

const char* const kSyncManagerSource = "src/rtp/clock/sync_manager.cpp";

// How often a pass runs while the time comes from a clock of the owner's, whose ticks cannot be
// mapped onto a sleep deadline.
constexpr std::int64_t kPollNs = 250000;

// The realtime refusal has one cause for the whole process: say it once.
std::atomic<bool> g_realtimeRefusalLogged{false};

// Lets the clock thread sleep until a deadline of the monotonic clock, and lets Stop, SetSyncFreq and
// SetSpeed cut the sleep short. A notification between taking the sequence and the wait is not lost.
class Wake
{
public:
    std::uint64_t Sequence()
    {
        std::lock_guard lock(_mutex);
        return _sequence;
    }
    void Notify()
    {
        {
            std::lock_guard lock(_mutex);
            ++_sequence;
        }
        _condition.notify_all();
    }
    void WaitUntil(std::int64_t monotonicNs, std::uint64_t seen)
    {
        // steady_clock is CLOCK_MONOTONIC, the clock of hrt::GetClock.
        const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(monotonicNs)};
        std::unique_lock lock(_mutex);
        _condition.wait_until(lock, deadline, [&] { return _sequence != seen; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    std::uint64_t _sequence = 0;
};

// A mutex that lends its waiter's priority to its holder: the realtime clock thread shares its locks
// with ordinary threads (the owner's AddTarget or SetSyncFreq, an outside source's samples), and must
// not wait behind one of them that the scheduler has put aside.
class InheritingMutex
{
public:
    InheritingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~InheritingMutex() { pthread_mutex_destroy(&_mutex); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&_mutex); }

private:
    pthread_mutex_t _mutex;
};

using NamedMutex = DebugMutex<InheritingMutex>;
using NamedLock = LockGuard<NamedMutex>;

}  // namespace

class SyncManager final : public ISyncManager
{
public:
    SyncManager(const ComponentInfo& info, bool statistics);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;
    ErrInfo Init(const SyncManagerInfo& info) override;
    ErrInfo SetSyncFreq(int syncFreq, int syncStep) override;
    ErrInfo SetSyncType(SyncType type) override;
    std::uint32_t GetSyncFreq() override;
    ErrInfo SetSpeed(double speed) override;
    double GetSpeed() override { return _speed.load(std::memory_order_relaxed); }
    ErrInfo Start() override;
    ErrInfo Stop() override;
    bool IsStarted() override { return _started.load(); }
    void ManualSyncTact() override;
    void OnSync(ISyncSource* source, long position, int syncFreq) override;

private:
    // Delivers every tick that is due. False when the stop event is set. Otherwise, when nextDue is
    // given, it receives the monotonic reading at which the next tick falls due, or -1 for "poll".
    bool ProcessStep(std::int64_t* nextDue = nullptr);
    void Process();
    void _ProcessGuarded();
    std::pair<std::int64_t, std::int64_t> GetInSyncInfo();
    void ClearInInfo();
    void ClearOutInfo();
    // The clock reading scaled by the speed; freq receives the clock's tick frequency.
    std::int64_t HRT_GetWithSpeed(std::uint32_t& freq) const;
    std::int64_t _ReadClock(std::uint32_t& freq) const;
    void _Log(const std::wstring& text, int level) const { _log->LogRecord(text, level); }
    void _JoinThread();

    std::wstring _name;
    std::shared_ptr<IDebugLog> _log;

    std::mutex _controlMutex;  // serialises Start, Stop and SetSyncType
    std::thread _thread;
    std::atomic<std::thread::id> _threadId{};
    std::atomic<bool> _started{false};
    std::atomic<bool> _stopEvent{false};
    Wake _wake;

    // Guarded by OutMutex.
    std::set<ISyncTarget*> _targets;

    NamedMutex _inMutex{L"SyncManager::InMutex"};
    NamedMutex _outMutex{L"SyncManager::OutMutex"};

    std::atomic<double> _speed{1.0};

    // Guarded by InMutex.
    std::uint32_t _inFreq = 0;
    std::uint32_t _inCount = 0;
    std::int64_t _inFirstPos = 0;
    std::int64_t _inLastPos = 0;
    std::int64_t _inFirstTime = 0;
    std::int64_t _inLastTime = 0;

    // Written under OutMutex and InMutex both, so either one suffices to read them.
    std::uint32_t _syncFreq = 0;
    std::uint32_t _syncStep = 0;
    std::uint32_t _clockType = 0;
    std::shared_ptr<ISyncClock> _clock;

    // Guarded by OutMutex.
    std::int64_t _ratioNum = 0;
    std::int64_t _ratioDen = 0;
    std::int64_t _position = 0;
    std::int64_t _lastTick = -1;
    std::int64_t _base = -1;
    MinuteDetector _minute{1};
    DurStatistic _statWait;
    DurStatistic _statDur;

    std::atomic<SyncType> _syncType{Internal};
    const bool _statistics;
};

SyncManager::SyncManager(const ComponentInfo& info, bool statistics)
    : _name(info.name.empty() ? std::wstring(L"SyncManager") : info.name), _log(Environment()->DebugLog()),
      _statWait(wstring_format(L"STATISTICS: %ls.OutSyncWait", _name)),
      _statDur(wstring_format(L"STATISTICS: %ls.OutSyncDur", _name)), _statistics(statistics)
{
    const double scale = 1000.0 / static_cast<double>(hrt::GetClockFreq());
    _statWait.Init(1, scale);
    _statDur.Init(1, scale);
    _Log(_name + L": Object created", 1);
}

SyncManager::~SyncManager()
{
    Stop();
    // A Stop from a target's OnSync left the thread to end by itself.
    _JoinThread();
    _Log(_name + L": Object destroyed", 1);
}

void SyncManager::AddTarget(ISyncTarget* target)
{
    NamedLock out(_outMutex);
    _targets.insert(target);
}

ErrInfo SyncManager::DelTarget(ISyncTarget* target)
{
    ErrInfo err("DelTarget", kSyncManagerSource, __LINE__);
    // Under the lock the ticks run under: once this returns, the target is not called again.
    NamedLock out(_outMutex);
    if (_targets.erase(target) == 0) {
        err.StrError(L"Sync target not found");
    }
    return err;
}

ErrInfo SyncManager::Init(const SyncManagerInfo& info)
{
    ErrInfo err("Init", kSyncManagerSource, __LINE__);
    if (info.SyncFreq == 0 || info.SyncStep == 0) {
        err.StrError(wstring_format(L"Sync freq and sync step must be above 0; Sync freq = %u/%u",
                                    info.SyncStep, info.SyncFreq));
        return err;
    }
    {
        NamedLock out(_outMutex);
        NamedLock in(_inMutex);
        _syncFreq = info.SyncFreq;
        _syncStep = info.SyncStep;
        _clockType = info.ClockType;
        _clock = info.Clock;
        // Time read from another clock or in other units cannot continue the old time line.
        ClearInInfo();
        ClearOutInfo();
    }
    _wake.Notify();
    _Log(wstring_format(L"%ls: Init; Sync freq = %u/%u, Sync type = %d", _name, info.SyncStep, info.SyncFreq,
                        static_cast<int>(info.ClockType)),
         4);
    return err;
}

ErrInfo SyncManager::SetSyncFreq(int syncFreq, int syncStep)
{
    ErrInfo err("SetSyncFreq", kSyncManagerSource, __LINE__);
    // A step of 0 would make one tick due for ever.
    if (syncFreq <= 0 || syncStep <= 0) {
        err.StrError(wstring_format(L"Sync freq and sync step must be above 0; Sync freq = %d/%d", syncStep,
                                    syncFreq));
        return err;
    }
    const auto freq = static_cast<std::uint32_t>(syncFreq);
    const auto step = static_cast<std::uint32_t>(syncStep);
    {
        NamedLock out(_outMutex);
        NamedLock in(_inMutex);
        if (freq == _syncFreq && step == _syncStep) {
            return err;
        }
        _syncFreq = freq;
        _syncStep = step;
        ClearInInfo();
        ClearOutInfo();
    }
    _wake.Notify();
    _Log(wstring_format(L"%ls: Set; Sync freq = %u/%u", _name, step, freq), 4);
    return err;
}

ErrInfo SyncManager::SetSyncType(SyncType type)
{
    ErrInfo err("SetSyncType", kSyncManagerSource, __LINE__);
    std::lock_guard control(_controlMutex);
    if (_started.load()) {
        err.StrError(L"Stop before changing sync type");
        return err;
    }
    _syncType.store(type);
    return err;
}

std::uint32_t SyncManager::GetSyncFreq()
{
    NamedLock out(_outMutex);
    return _syncFreq;
}

ErrInfo SyncManager::SetSpeed(double speed)
{
    ErrInfo err("SetSpeed", kSyncManagerSource, __LINE__);
    if (!(speed > 0) || !std::isfinite(speed)) {
        err.StrError(wstring_format(L"Invalid speed %g", speed));
        return err;
    }
    {
        NamedLock out(_outMutex);
        if (speed == _speed.load()) {
            return err;
        }
        _speed.store(speed);
        // The factor scales the absolute reading: a running clock must re-base or it would jump.
        if (_started.load()) {
            NamedLock in(_inMutex);
            ClearInInfo();
            ClearOutInfo();
        }
    }
    _wake.Notify();
    return err;
}

ErrInfo SyncManager::Start()
{
    ErrInfo err("Start", kSyncManagerSource, __LINE__);
    std::lock_guard control(_controlMutex);
    if (_started.load()) {
        return err;
    }
    _JoinThread();
    _stopEvent.store(false);
    {
        NamedLock out(_outMutex);
        // Without a step every pass would find the same tick due again, for ever.
        if (_syncStep == 0) {
            err.StrError(L"Sync freq is not set");
            return err;
        }
        NamedLock in(_inMutex);
        ClearInInfo();
        ClearOutInfo();
    }
    // Set before the thread runs, so that its first pass already ticks.
    _started.store(true);
    if (_syncType.load() == Internal) {
        try {
            _thread = std::thread([this] { Process(); });
        } catch (const std::system_error& e) {
            _started.store(false);
            err.ApiError(static_cast<std::uint32_t>(e.code().value()), L"Can not start the sync thread");
        }
    }
    return err;
}

ErrInfo SyncManager::Stop()
{
    ErrInfo err("Stop", kSyncManagerSource, __LINE__);
    std::lock_guard control(_controlMutex);
    if (!_started.load()) {
        return err;
    }
    _started.store(false);
    _stopEvent.store(true);
    _wake.Notify();
    // A target stopping the clock from its OnSync runs on the thread itself; it ends after this pass.
    if (_threadId.load() != std::this_thread::get_id()) {
        _JoinThread();
    }
    return err;
}

void SyncManager::_JoinThread()
{
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
}

void SyncManager::ManualSyncTact()
{
    if (_syncType.load() == External) {
        ProcessStep();
    }
}

void SyncManager::OnSync(ISyncSource*, long position, int syncFreq)
{
    // The clock settings are written under both locks, so InMutex alone lets them be read.
    NamedLock in(_inMutex);
    std::uint32_t freq = 0;
    const std::int64_t scaled = HRT_GetWithSpeed(freq);
    const SyncTimeLine line{_syncFreq, freq};
    const std::int64_t t = line.ScaledToPositions(scaled);
    if (syncFreq == 0 || position <= 0) {
        ClearInInfo();
        return;
    }
    if (_inFreq == 0) {
        _inFreq = static_cast<std::uint32_t>(syncFreq);
        _inFirstPos = MulDiv6432(static_cast<std::int64_t>(position), _syncFreq, _inFreq);
        _inFirstTime = t;
    } else if (t - _inLastTime > 2 * static_cast<std::int64_t>(_syncFreq)) {
        ClearInInfo();
        return;
    }
    ++_inCount;
    // Always in the units of the first sample's frequency.
    _inLastPos = MulDiv6432(static_cast<std::int64_t>(position), _syncFreq, _inFreq);
    _inLastTime = t;
}

std::pair<std::int64_t, std::int64_t> SyncManager::GetInSyncInfo()
{
    NamedLock in(_inMutex);
    if (_inFreq != 0 && _inCount > 4 && _inLastPos - _inFirstPos >= static_cast<std::int64_t>(_inFreq / 5)) {
        return {_inLastPos - _inFirstPos, _inLastTime - _inFirstTime};
    }
    return {0, 0};
}

void SyncManager::ClearInInfo()
{
    _inFreq = 0;
    _inCount = 0;
    _inFirstPos = 0;
    _inLastPos = 0;
    _inFirstTime = 0;
    _inLastTime = 0;
}

void SyncManager::ClearOutInfo()
{
    _ratioNum = 0;
    _ratioDen = 0;
    _lastTick = -1;
    _base = -1;
}

std::int64_t SyncManager::_ReadClock(std::uint32_t& freq) const
{
    if (_clockType == 1) {
        if (!_clock) {
            freq = 0;
            return 0;
        }
        freq = _clock->GetClockFreq();
        return _clock->GetClock();
    }
    freq = static_cast<std::uint32_t>(hrt::GetClockFreq());
    return static_cast<std::int64_t>(hrt::GetClock());
}

std::int64_t SyncManager::HRT_GetWithSpeed(std::uint32_t& freq) const
{
    return SyncTimeLine::ApplySpeed(_ReadClock(freq), _speed.load(std::memory_order_relaxed));
}

bool SyncManager::ProcessStep(std::int64_t* nextDue)
{
    for (;;) {
        if (_stopEvent.load()) {
            return false;
        }
        if (!_started.load()) {
            if (nextDue) {
                *nextDue = -1;
            }
            return true;
        }
        NamedLock out(_outMutex);

        if (_base >= 0 && _lastTick >= 0) {
            const auto [span, time] = GetInSyncInfo();
            const bool valid = span > 0 && time > 0;
            const bool locked = _ratioNum > 0 && _ratioDen > 0;
            if (valid && !locked) {
                _base += _lastTick;
                _lastTick = 0;
                _Log(_name + L": Sync LOCK", 0);
            } else if (!valid && locked) {
                _base += MulDiv64(_lastTick, _ratioDen, _ratioNum);
                _lastTick = 0;
                _Log(_name + L": Sync FAIL", 0);
            }
            _ratioNum = span;
            _ratioDen = time;
        }

        const double speed = _speed.load(std::memory_order_relaxed);
        std::uint32_t freq = 0;
        const std::int64_t reading = _ReadClock(freq);
        SyncTimeLine line{_syncFreq, freq, speed, _base, _ratioNum, _ratioDen};
        const std::int64_t now = line.Positions(reading);
        std::int64_t elapsed = 0;
        if (_base < 0) {
            _base = now;
            line.base = now;
        } else {
            elapsed = line.Elapsed(now);
        }

        const std::int64_t step = _syncStep;
        if (_lastTick < 0) {
            _lastTick = elapsed;
        } else if (elapsed < _lastTick + step) {
            if (nextDue) {
                // A foreign clock's ticks do not map onto a sleep of the monotonic clock: poll.
                *nextDue = _clockType == 1 ? -1 : line.FirstReadingReaching(_lastTick + step);
            }
            return true;
        } else if (elapsed - (_lastTick + step) > 20 * step) {
            {
                NamedLock in(_inMutex);
                ClearInInfo();
            }
            _ratioNum = 0;
            _ratioDen = 0;
            _base = -1;
            _position = 0;
            _lastTick = -1;
            _Log(_name + L": Sync FAIL. Internal sync timeout.", 0);
        } else {
            _lastTick += step;
        }

        if (_statistics) {
            const auto t = static_cast<long>(hrt::GetClock());
            _statWait.End(t);
            _statDur.Begin(t);
        }
        const int syncFreq = static_cast<int>(_syncFreq);
        for (ISyncTarget* target : _targets) {
            target->OnSync(this, static_cast<long>(_position), syncFreq);
        }
        _position += step;
        if (_statistics) {
            const auto t = static_cast<long>(hrt::GetClock());
            _statDur.End(t);
            if (_minute.CheckMinue()) {
                _statWait.Log();
                _statDur.Log();
            }
            _statWait.Begin(t);
        }
    }
}

void SyncManager::Process()
{
    pthread_setname_np(pthread_self(), "SyncManager");
    _threadId.store(std::this_thread::get_id());
    std::uint32_t freq = 0;
    std::uint32_t step = 0;
    {
        NamedLock out(_outMutex);
        freq = _syncFreq;
        step = _syncStep;
    }
    _Log(wstring_format(L"%ls: Sync thread started; Sync freq = %u/%u; service thread ID=%ls", _name, step,
                        freq, std::to_wstring(os::MyThread::GetCurId())),
         1);
    if (const std::int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0); rc != 0) {
        // Without realtime priority, at least let the sleeps end on time.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        if (!g_realtimeRefusalLogged.exchange(true)) {
            ErrInfo err("Process", kSyncManagerSource, __LINE__);
            err.ApiError(static_cast<std::uint32_t>(rc), L"Can not set realtime priority");
        }
    }
    try {
        _ProcessGuarded();
    } catch (...) {
        os::LogCurrentException(_name + L": Sync thread: ");
    }
    _Log(_name + L": Sync thread ended", 1);
    _threadId.store(std::thread::id());
}

void SyncManager::_ProcessGuarded()
{
    std::int64_t nextDue = -1;
    for (;;) {
        const std::uint64_t seen = _wake.Sequence();
        if (!ProcessStep(&nextDue)) {
            return;
        }
        const auto now = static_cast<std::int64_t>(hrt::GetClock());
        const std::int64_t until = nextDue < 0 ? now + kPollNs : nextDue;
        _wake.WaitUntil(until, seen);
    }
}

namespace RtpFactory {

std::unique_ptr<ISyncManager> CreateSyncManager(const ComponentInfo& info, bool statistics)
{
    return std::make_unique<SyncManager>(info, statistics);
}

}  // namespace RtpFactory

}  // namespace Network
