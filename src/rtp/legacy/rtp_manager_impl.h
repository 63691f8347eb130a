#pragma once

#include "common/threads/lock_guard.h"
#include "net/iudp_sock.h"
#include "rtp/legacy/rtp_manager.h"
#include "runtime/log_rate_limit.h"
#include "runtime/statistics/error_state.h"
#include "runtime/statistics/interval_histogram.h"
#include "runtime/statistics/minute_detector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IDebugLog;

namespace Network {

// A packet that would move the stream on from afar re-locks the receive side only once this many carry on
// in sequence from it, with no packet of the current stream stored between them: one beyond the ring and
// the delay ahead of the reader, or one behind the reader that starts a stream of its own (another SSRC
// than its channel's stream, or a timestamp other than the current stream's at its number). A restarted
// sender does so at once; a stray is one packet. A packet behind the stream that carries its SSRC and
// timestamps (a second path that lags, also when the reactor reads a stalled socket's queue in one go) is
// late, however many come in a row: it never starts a run. Four, or the ring's length when that is shorter,
// so that a run always fits the ring: its packets are held and stored at their positions when it re-locks,
// none lost; in the default ring (9, delay 5) the read position goes the delay behind the run's first
// packet, as a lock on that packet would put it, so a restarted sender is heard as soon as before.
constexpr uint32_t kRelockRunLength = 4;

struct RtpRecvChanInfoEx : RtpRecvChanInfo
{
    IRtpReceiver* receiver = nullptr;  // not owned
    uint32_t ringLength = 0;
};

// A receive channel: up to two sockets (input #0 on address 1, input #1 on address 2) and the ring its
// packets wait in. The ring, its newest sequence number and the stream flag belong to the receiver's lock;
// the channel only keeps them.
class RtpRecvChan : public IUdpReceiver, public std::enable_shared_from_this<RtpRecvChan>
{
public:
    // Held by shared reference: its sockets reach it through weak ones.
    static std::shared_ptr<RtpRecvChan> Create(const ComponentInfo& info, INetManager& netManager,
                                               const RtpRecvChanInfoEx& chanInfo, bool autoReopenSockets);
    RtpRecvChan(const ComponentInfo& info, INetManager& netManager, const RtpRecvChanInfoEx& chanInfo,
                bool autoReopenSockets);
    ~RtpRecvChan() override;
    RtpRecvChan(const RtpRecvChan&) = delete;
    RtpRecvChan& operator=(const RtpRecvChan&) = delete;

    // Opens a socket on each address that is set.
    void InitSockets();
    // Closes the sockets, then waits for a delivery in progress: afterwards the receiver is never called.
    void Stop();

    // Takes the head packet (possibly none) and moves the head on, noting a change of the stream state.
    std::shared_ptr<Packet> GetPacket();
    // Puts the packet index slots after the head; an index beyond the ring is ignored.
    void AddPacket(std::shared_ptr<Packet> packet, unsigned index);
    // Empties the slots of the next count positions and moves the head past them, as count reads would
    // without touching the stream state; a count of the ring's length or more empties the whole ring.
    void DropPositions(uint64_t count);
    // The newest extended sequence number the channel received, counted from the one the receive side
    // last locked on (every channel is expected to send that one too).
    int64_t NewestSeq() const { return _newestSeq; }
    void NoteSeq(int64_t seq) { _newestSeq = std::max(seq, _newestSeq); }
    void ResetNewestSeq(int64_t seq) { _newestSeq = seq; }
    // The SSRC of the channel's stream, from the last packet stored as part of it: another one starts a
    // stream of its own (nothing does before the first).
    bool IsOtherSsrc(uint32_t ssrc) const { return _ssrcKnown && ssrc != _ssrc; }
    void NoteSsrc(uint32_t ssrc)
    {
        _ssrc = ssrc;
        _ssrcKnown = true;
    }
    // When a run takes over: the stream's SSRC becomes the one of the stream left.
    void LeaveStream()
    {
        _leftSsrc = _ssrc;
        _leftSsrcKnown = _ssrcKnown;
    }
    bool IsLeftSsrc(uint32_t ssrc) const { return _leftSsrcKnown && ssrc == _leftSsrc; }
    // Holds a packet of a run that may re-lock the receive side, at its offset from the run's first number
    // (below the run's length). True when it replaced one held there.
    bool Hold(std::shared_ptr<Packet>& packet, unsigned offset)
    {
        const bool replaced = _held[offset] != nullptr;
        _held[offset] = std::move(packet);
        return replaced;
    }
    std::shared_ptr<Packet> TakeHeld(unsigned offset) { return std::move(_held[offset]); }
    // Drops every held packet and returns how many there were.
    uint64_t DropHeld();

    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override;
    void OnError(IUdpSock*, ErrInfo error) override { error.Silent(); }

    const std::wstring& Name() const { return _name; }
    const RtpRecvChanInfoEx& GetInfo() const { return _info; }
    bool IsStreamOk() const { return _streamOk.load(std::memory_order_relaxed); }
    uint32_t RingLength() const { return static_cast<uint32_t>(_ring.size()); }

private:
    std::wstring _name;
    INetManager& _netManager;
    RtpRecvChanInfoEx _info;
    std::array<std::shared_ptr<IUdpSock>, 2> _sockets;
    std::vector<std::shared_ptr<Packet>> _ring;
    size_t _head = 0;
    std::array<std::shared_ptr<Packet>, kRelockRunLength> _held;
    int64_t _newestSeq = 0;
    uint32_t _ssrc = 0;
    bool _ssrcKnown = false;
    uint32_t _leftSsrc = 0;
    bool _leftSsrcKnown = false;
    bool _streamLog = true;
    std::atomic<bool> _streamOk{false};
    bool _autoReopenSockets = false;
    std::shared_ptr<IDebugLog> _log;
    // Held while a datagram is handed to the receiver; Stop takes it to clear the receiver.
    std::mutex _deliveryMutex;
    IRtpReceiver* _receiver = nullptr;
};

// A send channel: up to two sockets (output #0 and output #1), each sending to its destination.
class RtpSendChan
{
public:
    // local holds the addresses the outputs send from.
    RtpSendChan(const ComponentInfo& info, INetManager& netManager, const RtpSendChanInfo& chanInfo,
                const RtpRecvChanInfo& local, bool autoReopenSockets);
    ~RtpSendChan();
    RtpSendChan(const RtpSendChan&) = delete;
    RtpSendChan& operator=(const RtpSendChan&) = delete;

    // socketIndex 0 or 1. An unset destination closes that output.
    ErrInfo SetSendAddr(size_t socketIndex, const SockAddr& dest, const SockAddr& local);
    // The packet's bytes go out on every open output.
    ErrInfo Send(const std::shared_ptr<Packet>& packet);
    const RtpSendChanInfo& GetSendChanInfo() const { return _info; }
    void SetPayloadType(RtpPayloadType pt) { _info.payloadType = pt; }
    bool HasDestination() const { return _info.addr1.IsSet() || _info.addr2.IsSet(); }

private:
    std::wstring _name;
    INetManager& _netManager;
    std::array<std::shared_ptr<IUdpSock>, 2> _sockets;
    RtpSendChanInfo _info;
    bool _autoReopenSockets = false;
    std::shared_ptr<IDebugLog> _log;
};

class RtpManager : public IRtpManager, public IRtpReceiver
{
public:
    RtpManager(const ComponentInfo& info, INetManager& netManager);
    ~RtpManager() override;
    RtpManager(const RtpManager&) = delete;
    RtpManager& operator=(const RtpManager&) = delete;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started.load(); }
    size_t RecvChannelsCount() const override { return _recvChans.size(); }
    size_t SendChannelsCount() const override { return _sendChans.size(); }
    ErrInfo SetSendChanAddr(size_t index, const SockAddr& dest, const SockAddr& local) override;
    ErrInfo SetSendChanAddr2(size_t index, const SockAddr& dest, const SockAddr& local) override;
    ErrInfo SetPayloadType(size_t index, RtpPayloadType pt) override;
    void RecvPackets(std::vector<std::shared_ptr<Packet>>& packets) override;
    size_t CyclesDue() const override;
    void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) override;
    void SetIoProcessor(IRtpIoProcessor* processor) override { _ioProcessor = processor; }
    bool IsStreamOk(size_t index) const override;

    void OnRtpPacketReceived(RtpRecvChan& chan, std::unique_ptr<Packet> packet,
                             const SockAddr& from) override;

    // Audio channels by payload type: a receive channel without one counts 2, a send channel 0. A channel
    // index out of range counts 0.
    size_t RecvMonoChannelsCount() const;
    size_t SendMonoChannelsCount() const;
    size_t RecvChanChannelsCount(size_t index) const;
    size_t SendChanChannelsCount(size_t index) const;

    RtpPayloadType SendChanPayloadType(size_t index) const
    {
        return index < _sendChans.size()
                   ? static_cast<RtpPayloadType>(_sendChans[index]->GetSendChanInfo().payloadType)
                   : RtpPtNone;
    }

    // OnSync(this, position, SampleFreq) on every target in order.
    void CallSync(long position);

    std::shared_ptr<RtpRecvChan> GetRecvChan(size_t index) const
    {
        return index < _recvChans.size() ? _recvChans[index] : nullptr;
    }
    // Datagrams too short for an RTP header, dropped on arrival.
    uint64_t ShortDatagramsCount() const { return _shortDatagrams.load(); }
    // Packets dropped as late: behind the reader (a second path that lags among them), or in a run that did
    // not carry on (a stray).
    uint64_t LatePacketsCount() const { return _latePackets.load(); }

private:
    using NamedMutex = DebugMutex<std::mutex>;
    using NamedLock = LockGuard<NamedMutex>;

    // Under RecvChansLock: the read position goes lead behind the packet. Every ring first drops its next
    // dropCount positions, so that what stays is read at its own position from the new read position.
    void _Lock(uint16_t seq, uint32_t ts, uint64_t dropCount, uint32_t lead);
    // Under RecvChansLock: logs the loss of sync for the packet at extended position t and locks on it, the
    // read position the delay behind the position `back` before it (no further than the ring reaches).
    void _Relock(uint16_t seq, uint32_t ts, int64_t t, int64_t previousSeq, uint32_t back = 0);
    // Under RecvChansLock: stores the packet when t lies in the ring; false when it is dropped.
    bool _Store(RtpRecvChan& chan, std::shared_ptr<Packet>& packet, int64_t t);
    // Under RecvChansLock, when locked: whether the packet at extended position t starts a stream of its
    // own: another SSRC than its channel's stream, or (once the step is known) a timestamp other than the
    // one the current stream had at t.
    bool _StartsOwnStream(const RtpRecvChan& chan, uint32_t ssrc, uint32_t ts, int64_t t) const;
    // Under RecvChansLock: whether the packet is a copy of the stream the last run took over from (its
    // channel's SSRC then, on that stream's timestamp line, at or behind its newest number): a path that
    // lags still delivering it, which must not take the stream back.
    bool _CopiesLeftStream(const RtpRecvChan& chan, uint16_t seq, uint32_t ts, uint32_t ssrc) const;
    // The packets a run carries on for before it re-locks: kRelockRunLength, or the ring's length when that
    // is shorter.
    uint32_t _RunLength() const { return std::min(kRelockRunLength, _recvQueueSize); }
    // Under RecvChansLock, for a packet that may move the stream on from afar: holds it in the run it carries
    // on, or starts a new run with it (dropping the old one's). True when the run has reached _RunLength().
    bool _HoldInRun(RtpRecvChan& chan, uint16_t seq, std::shared_ptr<Packet>& packet);
    // Under RecvChansLock: drops the run's packets as late, when there is a run.
    void _DropRun();
    // Under RecvChansLock, right after the re-lock on a run's last packet: stores every channel's held
    // packets at their positions; their SSRCs become their channels' streams'.
    void _StoreRun();
    // Under RecvChansLock, when locked: the read position the cycles due lead to, the delay behind the
    // slowest channel that is less than two rings behind the newest packet, and no less than the newest
    // packet needs to fit in the ring.
    int64_t _TargetReadPos() const;
    ErrInfo _SetSendChanAddr(size_t socketIndex, size_t index, const SockAddr& dest, const SockAddr& local);
    // Stops the receive channels (no delivery runs afterwards) and releases every channel.
    void _ReleaseChannels();
    void _Log(const std::wstring& text, int level) const;

    std::wstring _name;
    INetManager& _netManager;
    uint32_t _sampleFreq = 0;
    uint32_t _packetSmplSize = 0;
    uint32_t _recvQueueSize = 9;
    uint32_t _recvQueueDelay = 5;
    std::vector<RtpRecvChanInfo> _recvChanInfos;
    std::vector<RtpSendChanInfo> _sendChanInfos;
    bool _autoReopenSockets = false;
    mutable NamedMutex _recvChansLock{L"RtpManager::RecvChansLock"};
    std::vector<std::shared_ptr<RtpRecvChan>> _recvChans;
    std::vector<std::shared_ptr<RtpSendChan>> _sendChans;
    IRtpIoProcessor* _ioProcessor = nullptr;
    std::set<ISyncTarget*> _targets;
    // The receive side, under RecvChansLock.
    bool _locked = false;
    uint64_t _lockCount = 0;  // locks so far: a packet held over a sync call is stored only in its lock
    // The run of packets far from the stream, by their 16-bit numbers: its first and its newest.
    bool _runActive = false;
    uint16_t _runFirst = 0;
    uint16_t _runLast = 0;
    int64_t _readPos = 0;
    int64_t _newestSeq = 0;
    int64_t _newestTs = 0;
    // The timestamp of the packet numbered _newestSeq, and the step between two packets in sequence (0
    // until two came): a packet behind them that carries the current stream's timestamps lies on that line.
    uint32_t _newestSeqTs = 0;
    uint32_t _tsStep = 0;
    // The stream the last run took over from: its newest number and timestamp, and its step (0: none).
    uint16_t _leftSeq = 0;
    uint32_t _leftTs = 0;
    uint32_t _leftStep = 0;
    uint64_t _sendSeq = 0;
    uint64_t _sendTs = 0;
    std::atomic<bool> _started{false};
    std::shared_ptr<IDebugLog> _log;
    // A stream that keeps losing sync does so with every packet.
    LogRateLimit _lockLog;
    LogRateLimit _lostLog;
    Histogram _sendHistogram;
    Histogram _recvHistogram;  // under RecvChansLock
    MinuteDetector _minute{1};
    std::atomic<uint64_t> _shortDatagrams{0};
    std::atomic<uint64_t> _latePackets{0};
    ErrorState _shortState;
    ErrorState _sendState;
};

}  // namespace Network
