// src/net/net_manager_stats.cpp
// The reactor's I/O statistics and its optional post-processing thread.
#include "common/debug_log.h"
#include "common/sys_error.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "net/net_manager.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"

#include <pthread.h>

#include <sstream>

namespace Network {

namespace {

const char* const kNetManagerStatsSource = "src/net/net_manager_stats.cpp";

const wchar_t* const kStatNames[INetManagerImpl::NetStatCount] = {
    L"Total (mks)",           L"Wait (mks)",        L"UdpRecv (mks)",      L"UdpRecvCallback (mks)",
    L"UdpSendSleep (mks)",    L"UdpSendSync (mks)", L"UdpSendAsync (mks)", L"TcpRecv (mks)",
    L"TcpRecvCallback (mks)", L"TcpSend (mks)",     L"TlsHandshake (mks)",
};

const wchar_t* const kCounterLabels[INetManagerImpl::NetStatCounterCount] = {
    L" UdpRecvBytes=",      L" UdpSentSyncBytes=",  L" UdpSentAsyncBytes=",  L" UdpSendSyncDrops=",
    L" UdpSendAsyncDrops=", L" UdpSendSyncBlocks=", L" UdpSendAsyncBlocks=", L" TcpRecvBytes=",
    L" TcpSendBytes=",      L" UdpRecvDrops=",
};

}  // namespace

bool NetManager::_DecideStatistics() const
{
    if (!_log) {
        return true;
    }
    if (_log->GetLogStreamState(L"NetManager-Stat") == LogStreamState::Off) {
        return false;
    }
    return _log->GetLogStreamState(L"NetManager-" + _name + L"-Stat") != LogStreamState::Off;
}

void NetManager::_CreateStatistics()
{
    _statPrefix = L"STATISTICS: " + _name + L": ";
    _minuteDetector = std::make_unique<MinuteDetector>(1);
    for (const wchar_t* name : kStatNames) {
        auto stat = std::make_unique<DurStatistic>(name);
        stat->Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
        _NetStats.push_back(std::move(stat));
    }
    for (auto& counter : _counters) {
        counter.store(0, std::memory_order_relaxed);
    }
}

void NetManager::NotifyStatistics(NetStats stat, unsigned long start, unsigned long end)
{
    if (!_statOn || stat >= NetStatCount) {
        return;
    }
    std::lock_guard lock(_statMutex);
    _NetStats[stat]->AddStep(static_cast<long>(start), static_cast<long>(end));
}

void NetManager::NotifyStatCounter(NetStatCounters counter, unsigned long amount)
{
    if (!_statOn || counter >= NetStatCounterCount) {
        return;
    }
    _counters[counter].fetch_add(amount, std::memory_order_relaxed);
}

uint64_t NetManager::GetStatCounter(NetStatCounters counter)
{
    if (counter >= NetStatCounterCount) {
        return 0;
    }
    return _counters[counter].load(std::memory_order_relaxed);
}

void NetManager::LogStatistics()
{
    if (!_statOn || !_minuteDetector->CheckMinue()) {
        return;
    }
    std::vector<DurStatData> snapshots;
    snapshots.reserve(_NetStats.size());
    {
        std::lock_guard lock(_statMutex);
        for (auto& stat : _NetStats) {
            snapshots.push_back(stat->GetStatData(stat->ReadStatData().steps > 0));
        }
    }
    std::wostringstream out;
    out << _statPrefix << L"IoStat: Sockets=" << GetNumSockets();
    for (size_t i = 0; i < _counters.size(); ++i) {
        // Taken and cleared in one step: a count added meanwhile goes to the next minute.
        const uint64_t value = _counters[i].exchange(0, std::memory_order_relaxed);
        if (value != 0) {
            out << kCounterLabels[i] << value;
        }
    }
    const std::wstring& lineBreak = _log ? _log->lineBreak : std::wstring(L"\r\n");
    for (const DurStatData& data : snapshots) {
        if (data.steps > 0) {
            out << lineBreak << _statPrefix << data;
        }
    }
    _LogPlain(out.str());
}

void NetManager::NotifyPacketReceived(std::shared_ptr<ICallbackJob> job)
{
    if (!job) {
        return;
    }
    for (;;) {
        const uint64_t write = _jobWrite.load();
        const uint64_t next = write + 1 == kJobRingSize ? 0 : write + 1;
        if (next == _jobRead.load()) {
            if (!_started.load() || job->SockType == kSockTypeUdp) {
                return;
            }
            SleepMicrosec(10);
            continue;
        }
        _jobs[write] = std::move(job);
        _jobWrite.store(next);
        break;
    }
    if (_jobWake.load()) {
        return;
    }
    {
        std::lock_guard lock(_jobMutex);
        _jobWake.store(true);
    }
    _jobCondition.notify_one();
}

void NetManager::PostProcess()
{
    pthread_setname_np(pthread_self(), "NetManagerPost");
    _Log(wstring_format(L"NetManager \"%ls\" post processing thread started", _name), 1);
    if (const int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0); rc != 0) {
        ErrInfo err("PostProcess", kNetManagerStatsSource, __LINE__);
        err.ApiError(static_cast<uint32_t>(rc), L"Can not set realtime priority");
    }
    while (_started.load()) {
        {
            std::unique_lock lock(_jobMutex);
            _jobCondition.wait(lock, [this] {
                return _jobWake.load() || _jobRead.load() != _jobWrite.load() || !_started.load();
            });
            _jobWake.store(false);
        }
        while (_jobRead.load() != _jobWrite.load()) {
            const uint64_t read = _jobRead.load();
            std::shared_ptr<ICallbackJob> job = std::move(_jobs[read]);
            _jobRead.store(read + 1 == kJobRingSize ? 0 : read + 1);
            if (!job) {
                break;
            }
            if (!_started.load()) {
                // Jobs still queued stay unrun; they are released with the reactor.
                break;
            }
            const uint64_t start = hrt::GetClock();
            job->Run();
            const NetStats stat = job->SockType == kSockTypeTcp ? TcpRecvCallback : UdpRecvCallback;
            NotifyStatistics(stat, static_cast<unsigned long>(start),
                             static_cast<unsigned long>(hrt::GetClock()));
        }
    }
    _Log(wstring_format(L"NetManager \"%ls\" post processing thread ended", _name), 1);
}

}  // namespace Network
