// src/net/net_manager.h
#pragma once

#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "net/base_sock.h"
#include "net/net_manager_interfaces.h"
#include "net/tls_timer_manager.h"
#include "net/udp_recv_ring.h"
#include "runtime/metrics/spin_mutex.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IDebugLog;

namespace Network {

// The epoll reactor: one service thread waits on a level-triggered epoll set, turns readiness into
// socket event bits and calls each socket's HandleSocketEvents; sends queued from other threads are
// served after a one-byte wake-up through a pipe. Where the kernel allows io_uring (decided once at
// construction and logged), the thread waits in a ring of its own instead, which watches the epoll set
// and receives the datagrams of every bound UDP socket (UdpRecvRing): one system call per wake-up. Its table
// holds every socket it made from creation until the socket's handle closes. Stop and the destructor must not
// run on the reactor's own threads.
class NetManager : public INetManagerImpl
{
public:
    NetManager(const wchar_t* name, bool start, bool asyncPostProcessing);
    ~NetManager() override;
    NetManager(const NetManager&) = delete;
    NetManager& operator=(const NetManager&) = delete;

    // INetManager
    bool Start() override;
    void Stop() override;
    bool IsStarted() override { return _started.load(); }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogOn() const override { return _logOn; }
    size_t GetNumSockets() override;
    uint64_t GetLoadFactor() override;

    // ITLSTimerManager
    bool SetTimerEvent(BaseSock& sock, unsigned int milliseconds) override;
    bool ClearTimerEvent(BaseSock& sock) override;

    // INetManagerImpl
    const std::wstring& Name() const override { return _name; }
    bool LogIsOn() const override { return _logOn; }
    void AddSocketToService(std::shared_ptr<BaseSock> sock) override;
    bool NotifySocketOpened(BaseSock& sock) override;
    void NotifySocketClosed(BaseSock& sock) override;
    void NotifySocketConnected(BaseSock&) override {}
    void NotifyPacketsReadyToSend(BaseSock& sock) override;
    void NotifySendBlock(BaseSock& sock) override;
    void SetParentMultiManager(INetManagerMulti* parent) override { _parent = parent; }
    INetManagerMulti* GetParentMultiManager() const override { return _parent; }
    void KickOutOfWaiting() override;
    void NotifyStatistics(NetStats stat, unsigned long start, unsigned long end) override;
    void NotifyStatCounter(NetStatCounters counter, unsigned long amount) override;
    void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) override;
    bool IsAsyncPostProcessing() const override { return _asyncPostProcessing; }
    void NotifyHandshakeCompleted(BaseSock& sock) override { ClearTimerEvent(sock); }
    void ReleaseRingReceive(BaseSock& sock) override;

    // The table slot's socket, or none.
    std::shared_ptr<BaseSock> GetServicedSocket(size_t index);
    void GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out);
    bool IsMyThread() const;
    bool IsOsSetupOk() const { return _epoll >= 0; }
    // Operating-system id of the reactor thread; 0 while it does not run.
    uint32_t GetThreadId() const { return _threadId.load(); }
    bool IsStatisticsOn() const { return _statOn; }
    // The counter as it stands since the last statistics record.
    uint64_t GetStatCounter(NetStatCounters counter);
    // Writes the statistics record when a new wall-clock minute has begun.
    void LogStatistics();
    // Whether bound UDP sockets receive through io_uring.
    bool ReceivesThroughRing() const { return _ringReceives.load(); }

private:
    struct EpollRequest
    {
        int op = 0;
        uint32_t mask = 0;
        uint64_t data = 0;
    };

    static constexpr uint64_t kPipeKey = ~uint64_t{0};
    static constexpr int kMaxEvents = 512;
    static constexpr size_t kJobRingSize = 8193;

    template <class Sock, class Interface>
    std::shared_ptr<Interface> _CreateSock(const char* method, const wchar_t* format)
    {
        auto sock = std::make_shared<Sock>(*this);
        SockLock lock(sock->GetSockMutex(), L"", 5, method, __FILE__, __LINE__);
        if (_logOn) {
            _Log(wstring_format(format, _name, sock->GetIdentity()), 2);
        }
        AddSocketToService(sock);
        return sock;
    }

    void Process();
    void PostProcess();
    void ClearAll();
    void RemoveSocketFromService(BaseSock& sock);
    void GetServicedSocketsByEpollEvents(const epoll_event* events, int count,
                                         std::vector<std::shared_ptr<BaseSock>>& out);
    bool InstallSocketEventHandling(BaseSock& sock);
    void UninstallSocketEventHandling(BaseSock& sock);
    bool InvokeEpollCtl(BaseSock& sock, bool modify, bool watchWrite);
    bool InvokeEpollRequest(BaseSock& sock, EpollRequest& request, unsigned socketMask);
    void SetupSocketWriteWatching(BaseSock& sock);
    void ClearSocketWriteWatching(BaseSock& sock);
    void ProcessReadyToSend(std::vector<std::shared_ptr<BaseSock>>& scratch);
    bool SetSocketNonBlockingMode(BaseSock& sock);
    void OsSpecificSetup();
    void InitSocketEventWatching();
    void OsSpecificCleanup();
    void TermSocketEventWatching();
    void _DispatchEvent(unsigned index, const epoll_event& event, const std::shared_ptr<BaseSock>& sock);
    void _CheckWriteWatching(BaseSock& sock);
    void _CreateStatistics();
    bool _DecideStatistics() const;
    void _Log(const std::wstring& text, int level) const;
    void _LogPlain(const std::wstring& text) const;

    // The io_uring receive path, all on the reactor thread but the queueing of requests.
    struct RingRelease
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    struct RingRequest
    {
        std::shared_ptr<BaseSock> arm;  // a socket to arm, or none for a release:
        uint64_t key = 0;               // the receive to end
        int fd = -1;                    // the descriptor to close after it
        std::shared_ptr<RingRelease> release;
    };
    void _QueueRingRequest(RingRequest request);
    bool _OpenRecvRing();
    void _CloseRecvRing();
    void _ServeRingRequests();
    void _ArmRing(BaseSock& sock);
    void _ReleaseRing(RingRequest& request);
    // Takes the ring's completions and hands them on; true when the epoll set has events.
    bool _ServeRingCompletions(std::vector<std::shared_ptr<BaseSock>>& scratch);
    void _OnRingEnded(BaseSock& sock, const UdpRecvRing::Completion& ended);
    // Serves the epoll set's events; their count.
    int _ServeEpoll(std::vector<epoll_event>& events, std::vector<std::shared_ptr<BaseSock>>& scratch,
                    int timeoutMs);
    // Serves the n events one epoll_wait returned; their count.
    int _DispatchEpollEvents(std::vector<epoll_event>& events, int n,
                             std::vector<std::shared_ptr<BaseSock>>& scratch);

    std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    bool _statOn = true;
    bool _logOn = false;
    std::atomic<bool> _started{false};
    std::thread _thread;
    // Start returns once the thread has opened what it serves with (its io_uring ring), so a caller sees
    // the reactor's descriptors complete.
    std::mutex _readyMutex;
    std::condition_variable _readyChanged;
    bool _ready = false;
    // True from Start until the reactor thread is joined: kicks go through the pipe only then.
    std::atomic<bool> _hasThread{false};
    std::atomic<uint32_t> _threadId{0};
    int _epoll = -1;
    int _pipe[2] = {-1, -1};
    std::atomic<uint32_t> _readyToSend{0};
    std::atomic<uint32_t> _kicks{0};

    DebugMutex<std::recursive_mutex> _tableMutex{L"NetManager::ServicedSocketsMutex"};
    std::vector<std::shared_ptr<BaseSock>> _sockets;
    size_t _freeSlots = 0;
    size_t _lastIndex = 0;
    uint64_t _loadFactor = 0;

    TlsTimerManagerImpl _timers;
    INetManagerMulti* _parent = nullptr;
    // Logging of runs of plain reads: only the first of a run is written.
    bool _inReadRun = false;

    // Post-processing.
    const bool _asyncPostProcessing;
    std::thread _postThread;
    std::vector<std::shared_ptr<ICallbackJob>> _jobs;
    std::atomic<uint64_t> _jobRead{0};
    std::atomic<uint64_t> _jobWrite{0};
    std::mutex _jobMutex;
    std::condition_variable _jobCondition;
    std::atomic<bool> _jobWake{false};

    // Receives through io_uring: wanted from construction (when a probe ring could be made, and without
    // post-processing), the ring itself made and used by the reactor thread.
    std::atomic<bool> _ringReceives{false};
    std::unique_ptr<UdpRecvRing> _recvRing;
    uint64_t _ringSequence = 0;
    // Events the last epoll pass left: the set is read again before the ring waits.
    bool _epollPending = false;
    std::mutex _ringMutex;
    // Under _ringMutex: requests for the reactor thread, and whether its ring takes them.
    std::vector<RingRequest> _ringRequests;
    bool _ringOpen = false;
    std::atomic<bool> _ringRequested{false};
    std::vector<RingRequest> _ringWork;

    // Statistics. Every send of every socket times itself into them: a spinning lock held for one step's
    // arithmetic only (the minute's report formats outside it).
    metrics::detail::SpinMutex _statMutex;
    std::vector<std::unique_ptr<DurStatistic>> _NetStats;
    // Bumped on every datagram: atomics, not the statistics lock.
    std::array<std::atomic<uint64_t>, NetStatCounterCount> _counters{};
    std::unique_ptr<MinuteDetector> _minuteDetector;
    std::wstring _statPrefix;
};

namespace NetFactory {
// More than one thread gives a reactor pool; the caller owns the result.
INetManager* CreateNetManager(const wchar_t* name, bool start, unsigned threads, bool asyncPostProcessing);
}  // namespace NetFactory

std::wstring EpollMaskToStr(unsigned mask);
ErrInfo SetNonBlockingMode(int fd);
void SignalHandler(int);
inline bool InitWinSocks()
{
    return true;
}

}  // namespace Network
