#include "rtp/legacy/rtp_manager.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "net/net_manager_interfaces.h"
#include "net/udp_sock_auto.h"
#include "rtp/legacy/rtp_manager_impl.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

const char* const kRtpManagerSource = "src/rtp/legacy/rtp_manager.cpp";

std::shared_ptr<IUdpSock> MakeSocket(INetManager& netManager, bool autoReopen)
{
    return autoReopen ? CreateUdpSockAuto(netManager) : netManager.CreateUdpSock();
}

std::wstring ChannelName(const wchar_t* format, const std::wstring& owner, size_t index)
{
    return wstring_format(format, owner, static_cast<int>(index));
}

}  // namespace

ErrInfo RtpManagerInfo::IsValid() const
{
    ErrInfo err("IsValid", kRtpManagerSource, __LINE__);
    if (SampleFreq == 0) {
        err.StrError(L"SampleFreq con not be 0");
    } else if (PacketSmplSize == 0) {
        err.StrError(L"PacketSmplSize rate con not be 0");
    } else if (RecvQueueSize == 0) {
        err.StrError(L"RecvQueueSize can not be 0");
    } else if (RecvQueueDelay >= RecvQueueSize) {
        err.StrError(wstring_format(L"RecvQueueDelay (%u) must be below RecvQueueSize (%u)", RecvQueueDelay,
                                    RecvQueueSize));
    }
    return err;
}

// ---- Receive channel

std::shared_ptr<RtpRecvChan> RtpRecvChan::Create(const ComponentInfo& info, INetManager& netManager,
                                                 const RtpRecvChanInfoEx& chanInfo, bool autoReopenSockets)
{
    return std::make_shared<RtpRecvChan>(info, netManager, chanInfo, autoReopenSockets);
}

RtpRecvChan::RtpRecvChan(const ComponentInfo& info, INetManager& netManager,
                         const RtpRecvChanInfoEx& chanInfo, bool autoReopenSockets)
    : _name(info.name.empty() ? std::wstring(L"RtpRecvChan") : info.name), _netManager(netManager),
      _info(chanInfo), _ring(chanInfo.ringLength), _autoReopenSockets(autoReopenSockets),
      _log(Environment()->DebugLog()), _receiver(chanInfo.receiver)
{
    _streamLog = _log->GetLogStreamState(L"RtpStreams") != LogStreamState::Off;
}

RtpRecvChan::~RtpRecvChan()
{
    Stop();
}

void RtpRecvChan::InitSockets()
{
    const SockAddr* addresses[2] = {&_info.addr1, &_info.addr2};
    for (unsigned i = 0; i < 2; ++i) {
        if (!addresses[i]->IsSet()) {
            continue;
        }
        _log->LogRecord(wstring_format(L"RtpRecvChan \"%ls\": Init: RTP input #%u at %ls", _name, i,
                                       addresses[i]->ToString()),
                        2);
        _sockets[i] = MakeSocket(_netManager, _autoReopenSockets);
        UdpSockInfo sockInfo;
        sockInfo.RecvAddr = *addresses[i];
        sockInfo.Receiver = weak_from_this();
        // A failure logs itself; a self-reopening socket keeps trying.
        _sockets[i]->Open(sockInfo);
    }
}

void RtpRecvChan::Stop()
{
    for (unsigned i = 0; i < 2; ++i) {
        if (_sockets[i]) {
            _log->LogRecord(wstring_format(L"RtpRecvChan \"%ls\": Stop: RTP input #%u at %ls", _name, i,
                                           _sockets[i]->GetUdpSockInfo().RecvAddr.ToString()),
                            2);
            _sockets[i]->Close();
            _sockets[i].reset();
        }
    }
    // A delivery that began before the close may still run (on the reactor's post-processing thread);
    // once it has ended the receiver is out of reach.
    std::lock_guard delivery(_deliveryMutex);
    _receiver = nullptr;
}

std::shared_ptr<Packet> RtpRecvChan::GetPacket()
{
    if (_ring.empty()) {
        return nullptr;
    }
    std::shared_ptr<Packet> packet = std::move(_ring[_head]);
    _ring[_head].reset();
    _head = (_head + 1) % _ring.size();
    const bool present = packet != nullptr;
    if (present != _streamOk.load(std::memory_order_relaxed)) {
        if (_streamLog) {
            _log->LogRecord(wstring_format(present ? L"%ls: Stream OK" : L"%ls: Stream ERROR", _name), 2);
        }
        _streamOk.store(present, std::memory_order_relaxed);
    }
    return packet;
}

void RtpRecvChan::AddPacket(std::shared_ptr<Packet> packet, unsigned index)
{
    if (index >= _ring.size()) {
        return;
    }
    _ring[(_head + index) % _ring.size()] = std::move(packet);
}

void RtpRecvChan::DropPositions(uint64_t count)
{
    if (_ring.empty()) {
        return;
    }
    const uint64_t slots = std::min<uint64_t>(count, _ring.size());
    for (uint64_t i = 0; i < slots; ++i) {
        _ring[(_head + i) % _ring.size()].reset();
    }
    _head = static_cast<size_t>((_head + count) % _ring.size());
}

void RtpRecvChan::OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet> packet, const SockAddr& from)
{
    std::lock_guard delivery(_deliveryMutex);
    if (_receiver != nullptr) {
        _receiver->OnRtpPacketReceived(*this, std::move(packet), from);
    }
}

uint64_t RtpRecvChan::DropHeld()
{
    uint64_t dropped = 0;
    for (auto& packet : _held) {
        dropped += packet != nullptr;
        packet.reset();
    }
    return dropped;
}

// ---- Send channel

RtpSendChan::RtpSendChan(const ComponentInfo& info, INetManager& netManager, const RtpSendChanInfo& chanInfo,
                         const RtpRecvChanInfo& local, bool autoReopenSockets)
    : _name(info.name.empty() ? std::wstring(L"RtpSendChan") : info.name), _netManager(netManager),
      _info(chanInfo), _autoReopenSockets(autoReopenSockets), _log(Environment()->DebugLog())
{
    // Failures log themselves.
    SetSendAddr(0, chanInfo.addr1, local.addr1);
    SetSendAddr(1, chanInfo.addr2, local.addr2);
}

RtpSendChan::~RtpSendChan()
{
    SetSendAddr(0, SockAddr(), SockAddr());
    SetSendAddr(1, SockAddr(), SockAddr());
}

ErrInfo RtpSendChan::SetSendAddr(size_t socketIndex, const SockAddr& dest, const SockAddr& local)
{
    ErrInfo err("SetSendAddr", kRtpManagerSource, __LINE__);
    if (socketIndex > 1) {
        err.StrError(L"Invalid socket index");
        return err;
    }
    (socketIndex == 0 ? _info.addr1 : _info.addr2) = dest;
    std::shared_ptr<IUdpSock>& sock = _sockets[socketIndex];
    if (!dest.IsSet()) {
        if (sock) {
            sock->Close();
            sock.reset();
        }
        return err;
    }
    _log->LogRecord(wstring_format(L"RtpSendChan \"%ls\": Init: RTP output #%u to %ls", _name,
                                   static_cast<unsigned>(socketIndex), dest.ToString()),
                    2);
    if (sock) {
        return sock->SetSendAddr(dest);
    }
    sock = MakeSocket(_netManager, _autoReopenSockets);
    UdpSockInfo sockInfo;
    // The local address chooses the interface. Its port is normally the one a receive channel of the
    // same manager listens on, which a second socket cannot bind: the system picks the sending port.
    if (local.IsSet()) {
        sockInfo.RecvAddr = SockAddr();
        sockInfo.RecvAddr.Set(local.ToStringWithoutPort(), 0);
    }
    sockInfo.SendAddr = dest;
    return sock->Open(sockInfo);
}

ErrInfo RtpSendChan::Send(const std::shared_ptr<Packet>& packet)
{
    ErrInfo err("Send", kRtpManagerSource, __LINE__);
    if (!packet) {
        err.StrError(L"Can not send empty packet");
        return err;
    }
    for (const auto& sock : _sockets) {
        if (sock) {
            // A failing output logs through its own send-error state; the other output still sends.
            sock->Send(packet->GetDataPtr(), packet->GetDataSize(), SockAddr());
        }
    }
    return err;
}

// ---- Manager

RtpManager::RtpManager(const ComponentInfo& info, INetManager& netManager)
    : _name(info.name.empty() ? std::wstring(L"RtpManager") : info.name), _netManager(netManager),
      _log(Environment()->DebugLog()), _sendHistogram(wstring_format(L"%ls.Send", _name)),
      _recvHistogram(wstring_format(L"%ls.Recv", _name)),
      _shortState(wstring_format(L"%ls: RTP datagram shorter than its header", _name)),
      _sendState(wstring_format(L"%ls: SendPackets without a packet for every send channel", _name))
{
    const auto divisor = static_cast<long>(hrt::GetClockFreq());
    _sendHistogram.Setup(HistogramMode::Full, 1, divisor, 1000, 0, 50);
    _recvHistogram.Setup(HistogramMode::Full, 1, divisor, 1000, 0, 50);
    _Log(wstring_format(L"RtpManager \"%ls\": Created", _name), 1);
}

RtpManager::~RtpManager()
{
    _Log(wstring_format(L"RtpManager \"%ls\": Destroyed", _name), 1);
    _ReleaseChannels();
}

void RtpManager::_Log(const std::wstring& text, int level) const
{
    _log->LogRecord(text, level);
}

void RtpManager::AddTarget(ISyncTarget* target)
{
    _targets.insert(target);
}

ErrInfo RtpManager::DelTarget(ISyncTarget* target)
{
    ErrInfo err("DelTarget", kRtpManagerSource, __LINE__);
    if (_targets.erase(target) == 0) {
        err.StrError(L"Sync target not found");
    }
    return err;
}

void RtpManager::CallSync(long position)
{
    const int freq = static_cast<int>(_sampleFreq);
    for (ISyncTarget* target : _targets) {
        target->OnSync(this, position, freq);
    }
}

void RtpManager::_ReleaseChannels()
{
    std::vector<std::shared_ptr<RtpRecvChan>> recvChans;
    std::vector<std::shared_ptr<RtpSendChan>> sendChans;
    {
        NamedLock lock(_recvChansLock);
        recvChans.swap(_recvChans);
        sendChans.swap(_sendChans);
    }
    // Outside the lock: a delivery in progress needs it to end.
    for (const auto& chan : recvChans) {
        chan->Stop();
    }
}

ErrInfo RtpManager::Init(const RtpManagerInfo& info)
{
    ErrInfo err = info.IsValid();
    if (!err.IsOk()) {
        return err;
    }
    _ReleaseChannels();
    _sampleFreq = info.SampleFreq;
    _packetSmplSize = info.PacketSmplSize;
    _recvQueueSize = info.RecvQueueSize;
    _recvQueueDelay = info.RecvQueueDelay;
    _recvChanInfos = info.RecvChans;
    _sendChanInfos = info.SendChans;
    _autoReopenSockets = info.AutoReopenSockets;
    _Log(wstring_format(L"RtpManager \"%ls\": Init: FS = %u Packet samples = %u", _name, _sampleFreq,
                        _packetSmplSize),
         1);

    std::vector<std::shared_ptr<RtpRecvChan>> recvChans;
    for (size_t i = 0; i < _recvChanInfos.size(); ++i) {
        RtpRecvChanInfoEx chanInfo;
        static_cast<RtpRecvChanInfo&>(chanInfo) = _recvChanInfos[i];
        chanInfo.receiver = this;
        chanInfo.ringLength = _recvQueueSize;
        auto chan = RtpRecvChan::Create({ChannelName(L"%ls.Recv[%d]", _name, i)}, _netManager, chanInfo,
                                        _autoReopenSockets);
        chan->InitSockets();
        recvChans.push_back(std::move(chan));
    }
    std::vector<std::shared_ptr<RtpSendChan>> sendChans;
    for (size_t i = 0; i < _sendChanInfos.size(); ++i) {
        const RtpRecvChanInfo local = i < _recvChanInfos.size() ? _recvChanInfos[i] : RtpRecvChanInfo();
        sendChans.push_back(
            std::make_shared<RtpSendChan>(ComponentInfo{ChannelName(L"%ls.Send[%d]", _name, i)}, _netManager,
                                          _sendChanInfos[i], local, _autoReopenSockets));
    }
    NamedLock lock(_recvChansLock);
    _recvChans = std::move(recvChans);
    _sendChans = std::move(sendChans);
    _runActive = false;
    _tsStep = 0;
    _leftStep = 0;
    return err;
}

ErrInfo RtpManager::Start()
{
    _started.store(true);
    _Log(wstring_format(L"RtpManager \"%ls\": Started", _name), 1);
    return ErrInfo("Start", kRtpManagerSource, __LINE__);
}

void RtpManager::Stop()
{
    _started.store(false);
    _ReleaseChannels();
    _Log(wstring_format(L"RtpManager \"%ls\": Stopped", _name), 1);
    _sendHistogram.PrintReset();
    NamedLock lock(_recvChansLock);
    _recvHistogram.PrintReset();
}

ErrInfo RtpManager::_SetSendChanAddr(size_t socketIndex, size_t index, const SockAddr& dest,
                                     const SockAddr& local)
{
    if (index >= _sendChans.size()) {
        ErrInfo err("SetSendChanAddr", kRtpManagerSource, __LINE__);
        err.StrError(L"Incorrect channel index");
        return err;
    }
    return _sendChans[index]->SetSendAddr(socketIndex, dest, local);
}

ErrInfo RtpManager::SetSendChanAddr(size_t index, const SockAddr& dest, const SockAddr& local)
{
    return _SetSendChanAddr(0, index, dest, local);
}

ErrInfo RtpManager::SetSendChanAddr2(size_t index, const SockAddr& dest, const SockAddr& local)
{
    return _SetSendChanAddr(1, index, dest, local);
}

ErrInfo RtpManager::SetPayloadType(size_t index, RtpPayloadType pt)
{
    ErrInfo err("SetPayloadType", kRtpManagerSource, __LINE__);
    if (index >= _sendChans.size()) {
        err.StrError(L"Incorrect channel index");
        return err;
    }
    _sendChans[index]->SetPayloadType(pt);
    return err;
}

bool RtpManager::IsStreamOk(size_t index) const
{
    return index < _recvChans.size() && _recvChans[index]->IsStreamOk();
}

size_t RtpManager::RecvChanChannelsCount(size_t index) const
{
    if (index >= _recvChans.size()) {
        return 0;
    }
    const unsigned pt = _recvChans[index]->GetInfo().payloadType;
    return pt == RtpPtNone ? 2 : RtpHeader::AudioNumChannelsFromPayloadType(pt);
}

size_t RtpManager::SendChanChannelsCount(size_t index) const
{
    if (index >= _sendChans.size()) {
        return 0;
    }
    return RtpHeader::AudioNumChannelsFromPayloadType(_sendChans[index]->GetSendChanInfo().payloadType);
}

size_t RtpManager::RecvMonoChannelsCount() const
{
    size_t count = 0;
    for (size_t i = 0; i < _recvChans.size(); ++i) {
        count += RecvChanChannelsCount(i);
    }
    return count;
}

size_t RtpManager::SendMonoChannelsCount() const
{
    size_t count = 0;
    for (size_t i = 0; i < _sendChans.size(); ++i) {
        count += SendChanChannelsCount(i);
    }
    return count;
}

void RtpManager::_Lock(uint16_t seq, uint32_t ts, uint64_t dropCount, uint32_t lead)
{
    CallSync(-1);
    for (const auto& chan : _recvChans) {
        chan->DropPositions(dropCount);
        chan->ResetNewestSeq(seq);
    }
    _newestSeq = seq;
    _newestTs = ts;
    _newestSeqTs = ts;
    _readPos = static_cast<int64_t>(seq) - lead;
    _locked = true;
    ++_lockCount;
    _lockLog.Log(_log.get(), 0, [&] {
        return wstring_format(L"%ls: RTP sync LOCK: SeqNumPos=%llu, SeqNum=%llu, PosInBuf=%llu", _name,
                              static_cast<unsigned long long>(_readPos), static_cast<unsigned long long>(seq),
                              static_cast<unsigned long long>(lead));
    });
}

void RtpManager::_Relock(uint16_t seq, uint32_t ts, int64_t t, int64_t previousSeq, uint32_t back)
{
    _lostLog.Log(_log.get(), 0, [&] {
        return wstring_format(L"%ls: RTP sync LOST: SeqNumPos=%lld, SeqNum=%lld, seq_num=%lld, "
                              L"old_seq_num=%lld, PosInBuf=%lld",
                              _name, static_cast<long long>(_readPos), static_cast<long long>(_newestSeq),
                              static_cast<long long>(t), static_cast<long long>(previousSeq),
                              static_cast<long long>(t - _readPos));
    });
    const uint32_t lead = std::min(back + _recvQueueDelay, _recvQueueSize - 1);
    // Measured in the extended numbers: the lock itself starts again from the packet's 16 bits.
    const int64_t readPos = t - lead;
    const uint64_t drop = readPos >= _readPos ? static_cast<uint64_t>(readPos - _readPos) : _recvQueueSize;
    _Lock(seq, ts, drop, lead);
}

bool RtpManager::_Store(RtpRecvChan& chan, std::shared_ptr<Packet>& packet, int64_t t)
{
    if (t < _readPos || t >= _readPos + _recvQueueSize) {
        return false;
    }
    chan.AddPacket(std::move(packet), static_cast<unsigned>(t - _readPos));
    return true;
}

bool RtpManager::_HoldInRun(RtpRecvChan& chan, uint16_t seq, std::shared_ptr<Packet>& packet)
{
    // Offsets from the run's first number, the nearest way round the 16 bits.
    const auto offsetOf = [&](uint16_t n) {
        return static_cast<int16_t>(static_cast<uint16_t>(n - _runFirst));
    };
    int offset = offsetOf(seq);
    if (!_runActive || offset < 0 || offset > offsetOf(_runLast) + 1) {
        _DropRun();
        _runActive = true;
        _runFirst = seq;
        _runLast = seq;
        offset = 0;
    } else if (offset > offsetOf(_runLast)) {
        _runLast = seq;
    }
    if (chan.Hold(packet, static_cast<unsigned>(offset))) {
        _latePackets.fetch_add(1, std::memory_order_relaxed);  // a copy of one held already
    }
    return offset == static_cast<int>(_RunLength()) - 1;
}

void RtpManager::_DropRun()
{
    if (!_runActive) {
        return;
    }
    _runActive = false;
    uint64_t dropped = 0;
    for (const auto& chan : _recvChans) {
        dropped += chan->DropHeld();
    }
    _latePackets.fetch_add(dropped, std::memory_order_relaxed);
}

void RtpManager::_StoreRun()
{
    _runActive = false;
    uint64_t dropped = 0;
    const uint32_t length = _RunLength();
    for (const auto& chan : _recvChans) {
        for (unsigned i = 0; i < length; ++i) {
            std::shared_ptr<Packet> packet = chan->TakeHeld(i);
            if (!packet) {
                continue;
            }
            // Held packets passed the header check on arrival.
            chan->NoteSsrc(GetRtpHeader(*packet)->SSrc());
            // The lock is on the run's last number.
            const int64_t t = _newestSeq - (length - 1 - i);
            chan->NoteSeq(t);
            dropped += !_Store(*chan, packet, t);
        }
    }
    _latePackets.fetch_add(dropped, std::memory_order_relaxed);
}

bool RtpManager::_StartsOwnStream(const RtpRecvChan& chan, uint32_t ssrc, uint32_t ts, int64_t t) const
{
    if (chan.IsOtherSsrc(ssrc)) {
        return true;
    }
    // Modulo 2^32, as the timestamps run.
    const uint32_t expected = _newestSeqTs + static_cast<uint32_t>(t - _newestSeq) * _tsStep;
    return _tsStep != 0 && ts != expected;
}

bool RtpManager::_CopiesLeftStream(const RtpRecvChan& chan, uint16_t seq, uint32_t ts, uint32_t ssrc) const
{
    const auto behind = static_cast<int16_t>(static_cast<uint16_t>(seq - _leftSeq));
    return _leftStep != 0 && behind <= 0 && chan.IsLeftSsrc(ssrc) &&
           ts == _leftTs + static_cast<uint32_t>(behind) * _leftStep;
}

int64_t RtpManager::_TargetReadPos() const
{
    int64_t slowest = _newestSeq;
    for (const auto& chan : _recvChans) {
        // A channel two rings behind the newest packet is taken for silent: it holds nothing up.
        if (_newestSeq - chan->NewestSeq() < 2 * int64_t{_recvQueueSize}) {
            slowest = std::min(slowest, chan->NewestSeq());
        }
    }
    return std::max(slowest - _recvQueueDelay + 1, _newestSeq - _recvQueueSize + 1);
}

void RtpManager::OnRtpPacketReceived(RtpRecvChan& chan, std::unique_ptr<Packet> received, const SockAddr&)
{
    if (!received) {
        return;
    }
    const RtpHeader* header = GetRtpHeader(*received);
    if (header == nullptr) {
        _shortDatagrams.fetch_add(1);
        ErrInfo err("OnRtpPacketReceived", kRtpManagerSource, __LINE__);
        err.StrError(wstring_format(L"%ls: dropped a datagram of %u bytes", _name,
                                    static_cast<unsigned>(received->GetDataSize())));
        _shortState.SetState(err);
        return;
    }
    const uint16_t seq = header->SeqNum();
    const uint32_t ts = header->Timestamp();
    const uint32_t ssrc = header->SSrc();
    std::shared_ptr<Packet> packet(std::move(received));
    // The targets hear of a packet that moves on the read position the cycles lead to: a new position
    // that every channel has now delivered (or that needs room in the ring), not a channel that is merely
    // ahead of the others, whose packets the reactor may read in a batch before theirs.
    bool sync = false;
    bool waiting = false;
    int64_t t = 0;
    int64_t previousSeq = 0;
    uint64_t lockCount = 0;
    int64_t syncPosition = 0;
    {
        NamedLock lock(_recvChansLock);
        int64_t target = 0;
        if (_locked) {
            target = _TargetReadPos();
        } else {
            _Lock(seq, ts, 0, _recvQueueDelay);
            sync = true;
        }
        // Extend both numbers to the side of the newest ones they are nearest to.
        t = _newestSeq + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(_newestSeq)));
        const int64_t tsx =
            _newestTs + static_cast<int32_t>(static_cast<uint32_t>(ts - static_cast<uint32_t>(_newestTs)));
        previousSeq = _newestSeq;
        const int64_t ahead = t - _readPos;
        const int64_t reach = int64_t{_recvQueueSize} + _recvQueueDelay;
        // A packet that would move the stream on from afar only counts towards a run, and the receive side
        // locks again when that run carries on in sequence (_RunLength()): one too far beyond the ring for
        // the reader to catch up with (a restarted sender, a gap of many lost packets), or one behind the
        // reader that starts a stream of its own (a restarted sender whose numbers went back). One behind
        // that carries the stream's SSRC and timestamps is late however far behind it lies and however many
        // come in a row: a stray copy, a second path or a channel that lags. So is a copy of the stream a
        // run took over from, which a lagging path delivers for a while after the sender started again.
        const bool behind = ahead < 0 && t <= previousSeq;
        if (!sync && _CopiesLeftStream(chan, seq, ts, ssrc)) {
            _latePackets.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (ahead >= reach || (behind && _StartsOwnStream(chan, ssrc, ts, t))) {
            if (!_HoldInRun(chan, seq, packet)) {
                return;
            }
            _leftSeq = static_cast<uint16_t>(previousSeq);
            _leftTs = _newestSeqTs;
            _leftStep = _tsStep;
            for (const auto& c : _recvChans) {
                c->LeaveStream();
            }
            _Relock(seq, ts, t, previousSeq, _RunLength() - 1);
            _StoreRun();
            sync = true;
        } else {
            if (t > _newestSeq) {
                // Two packets in sequence give the step of the timestamps.
                if (t == _newestSeq + 1 && static_cast<int32_t>(ts - _newestSeqTs) > 0) {
                    _tsStep = ts - _newestSeqTs;
                }
                _newestSeq = t;
                _newestSeqTs = ts;
                _recvHistogram.BeginTime(static_cast<long>(hrt::GetClock()));
                _recvHistogram.CheckPrint();
                if (_minute.CheckMinue()) {
                    _Log(wstring_format(L"STATISTICS: %ls: SeqNumPos=%lld, SeqNum=%lld, PosInBuf=%lld", _name,
                                        static_cast<long long>(_readPos), static_cast<long long>(_newestSeq),
                                        static_cast<long long>(t - _readPos)),
                         3);
                }
                if (tsx > _newestTs) {
                    _newestTs = tsx;
                }
            }
            // A new packet behind the reader, which has passed everything received, is the stream going on
            // after a pause: it locks again at once. A late one nearer the reader, or one of a lagging
            // channel catching up with its own stream, is dropped. A packet up to the delay beyond the ring
            // (a gap of lost ones) waits for the sync call, whose cycles move the reader on to it.
            if (t > previousSeq && ahead < 0) {
                _Relock(seq, ts, t, previousSeq);
                t = seq;
                sync = true;
            } else if (ahead >= _recvQueueSize) {
                waiting = true;
            }
            chan.NoteSeq(t);
            if (waiting || _Store(chan, packet, t)) {
                // The current stream carries on: a run begun meanwhile was a stray. A late packet says
                // nothing of that (a lagging path's copies still come after its sender started again).
                _DropRun();
                chan.NoteSsrc(ssrc);
            } else {
                _latePackets.fetch_add(1, std::memory_order_relaxed);
            }
            sync = sync || _TargetReadPos() > target;
        }
        lockCount = _lockCount;
        syncPosition = _newestTs;
    }
    if (sync) {
        CallSync(static_cast<long>(syncPosition));
    }
    if (!waiting) {
        return;
    }
    bool relocked = false;
    {
        NamedLock lock(_recvChansLock);
        if (_lockCount != lockCount) {
            _latePackets.fetch_add(1, std::memory_order_relaxed);
            return;  // another packet re-locked meanwhile: this one's place is gone
        }
        if (t - _readPos >= _recvQueueSize) {
            // The targets ran no cycles (none follows the packets, or none runs yet).
            _Relock(seq, ts, t, previousSeq);
            t = seq;
            chan.NoteSeq(t);
            relocked = true;
        }
        _Store(chan, packet, t);
        syncPosition = _newestTs;
    }
    if (relocked) {
        CallSync(static_cast<long>(syncPosition));
    }
}

void RtpManager::RecvPackets(std::vector<std::shared_ptr<Packet>>& packets)
{
    NamedLock lock(_recvChansLock);
    packets.resize(_recvChans.size());
    for (size_t i = 0; i < _recvChans.size(); ++i) {
        packets[i] = _recvChans[i]->GetPacket();
    }
    ++_readPos;
}

size_t RtpManager::CyclesDue() const
{
    NamedLock lock(_recvChansLock);
    if (!_locked) {
        return 0;
    }
    const int64_t due = _TargetReadPos() - _readPos;
    return due > 0 ? static_cast<size_t>(due) : 0;
}

void RtpManager::SendPackets(const std::vector<std::shared_ptr<Packet>>& packets)
{
    _sendHistogram.BeginTime(static_cast<long>(hrt::GetClock()));
    _sendHistogram.CheckPrint();
    const auto seq = static_cast<uint16_t>(_sendSeq);
    const auto ts = static_cast<uint32_t>(_sendTs);
    size_t missing = 0;
    for (size_t i = 0; i < _sendChans.size(); ++i) {
        const std::shared_ptr<Packet> packet = i < packets.size() ? packets[i] : nullptr;
        RtpHeader* header = packet ? GetRtpHeader(*packet) : nullptr;
        if (header == nullptr) {
            ++missing;
            continue;
        }
        header->SetSeqNum(seq);
        header->SetTimestamp(ts);
        RtpSendChan& chan = *_sendChans[i];
        if (_ioProcessor != nullptr) {
            std::vector<RtpPacket> replacements;
            if (!_ioProcessor->ProcessPacket(RtpPacket(packet), replacements)) {
                for (const RtpPacket& replacement : replacements) {
                    chan.Send(replacement.GetPacket());
                }
                continue;
            }
        }
        if (chan.HasDestination()) {
            chan.Send(packet);
        }
    }
    if (missing != 0 || packets.size() != _sendChans.size()) {
        ErrInfo err("SendPackets", kRtpManagerSource, __LINE__);
        err.StrError(wstring_format(L"%u packets for %u send channels, %u of them missing or shorter than "
                                    L"an RTP header",
                                    static_cast<unsigned>(packets.size()),
                                    static_cast<unsigned>(_sendChans.size()),
                                    static_cast<unsigned>(missing)));
        _sendState.SetState(err);
    } else if (!_sendState.IsOk()) {
        ErrInfo ok("SendPackets", kRtpManagerSource, __LINE__);
        _sendState.SetState(ok);
    }
    ++_sendSeq;
    _sendTs += _packetSmplSize;
}

namespace RtpFactory {

std::unique_ptr<IRtpManager> CreateRtpManager(const ComponentInfo& info, INetManager& netManager)
{
    return std::make_unique<RtpManager>(info, netManager);
}

}  // namespace RtpFactory

}  // namespace Network
