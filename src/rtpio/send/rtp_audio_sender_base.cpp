/*
 * Owns a sender's transport and puts the stream's numbering on each packet as it leaves. Whole
 * blocks pass from SendAudio to the subclass's _sendAudio, which is expected to hand finished
 * packets to one of the protected send methods; these end in _sendPacketAtClock or
 * _sendDatagramAtClock. Both hold _sendMutex across stamping and sending, so packets go out in the
 * order of their sequence numbers. Single channels take a detour through the renderer, which later
 * calls SendAudio from its own clock. Init and _Deinit therefore both retire the renderer before
 * they touch the sockets.
 */
#include "rtpio/send/rtp_audio_sender_base.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "net/iudp_sock.h"
#include "net/net_manager_interfaces.h"
#include "net/packet_pipe.h"
#include "net/udp_sock.h"
#include "net/udp_sock_auto.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/rtp_io_factory.h"

#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpAudioSenderBaseSource = "src/rtpio/send/rtp_audio_sender_base.cpp";

std::shared_ptr<IDebugLog> RtpAudioSenderBaseProcessLog()
{
    Environment environment;
    return environment->DebugLog();
}

}  // namespace

// A sender named A.Sender with suffix .Log is enabled by either A.Sender.Log or *.Sender.Log. A
// null log gives false, so a flag set from this implies that a log exists.
bool IsSenderLogEnabled(IDebugLog* log, const std::wstring& name, const wchar_t* suffix)
{
    return log != nullptr &&
           (log->IsLogEnabled(name + suffix) || log->IsLogEnabled(std::wstring(L"*.Sender") + suffix));
}

RtpAudioSenderBase::RtpAudioSenderBase(metrics::Registry& registry, const metrics::Labels& labels,
                                       const ComponentInfo& info, INetManager& netManager)
    : RtpAudioSenderMetrics(registry, labels), _name(info.name + L".Sender"), _registry(&registry),
      _labels(labels), _log(RtpAudioSenderBaseProcessLog()), _netManager(&netManager)
{
    _logEnabled = IsSenderLogEnabled(_log.get(), _name, L".Log");
    _stateLogEnabled = IsSenderLogEnabled(_log.get(), _name, L".State");
    if (_logEnabled) {
        _log->LogRecord(info.name + L".AudioSender created", 5);
    }
}

// Calls the non-virtual _Deinit, as virtual calls no longer reach a subclass here. The pipe
// outlives Deinit, so this is where it is finally given back.
RtpAudioSenderBase::~RtpAudioSenderBase()
{
    _Deinit();
    if (_pipe) {
        _pipe->Release(reinterpret_cast<uintptr_t>(this));
        _pipe.reset();
    }
}

// The renderer gets this sender as a raw pointer and must not outlive it; _Deinit sees to that.
std::unique_ptr<IRtpAudioChannelsRenderer> RtpAudioSenderBase::_createChannelsRenderer()
{
    return RtpIoFactory::CreateRtpChannelsRenderer(*_registry, _labels, ComponentInfo{_name}, this, _log);
}

ErrInfo RtpAudioSenderBase::Init(const RtpAudioSenderInfo& info)
{
    ErrInfo err("Init", kRtpAudioSenderBaseSource, __LINE__);
    // Checked before anything changes, so a refused format leaves the former transport and
    // renderer working.
    if (!media::IsValidAudioType(info.format.GetCodecType())) {
        return err.StrError(L"Can't initialize RtpAudioSender: audio format is invalid");
    }
    // The old renderer's clock must not send while the transport changes under it.
    if (_renderer) {
        _renderer->Deinit();
        _renderer.reset();
    }
    _info = info;
    ++_infoGeneration;
    if (_info.pipeManager != nullptr && !_info.pipeId.empty()) {
        // The object's address is the id under which the pipe is held, so GetPipe and Release must
        // be given the same value. The old pipe is released only when the manager answers with a
        // different one.
        const auto userId = reinterpret_cast<uintptr_t>(this);
        auto pipe = _info.pipeManager->GetPipe(_info.pipeId, userId);
        if (_pipe && _pipe != pipe) {
            _pipe->Release(userId);
        }
        _pipe = std::move(pipe);
    }
    if (!_info.useTcp) {
        unsigned int opened = 0;
        for (unsigned int i = 0; i < 2; ++i) {
            // _borrowed still describes the former socket here, so it has to be read before it is
            // cleared below.
            if (_sockets[i] && !_borrowed[i]) {
                _sockets[i]->Close();
            }
            _sockets[i].reset();
            _direct[i] = nullptr;
            _borrowed[i] = false;
            // Stays unset for a socket opened here, which learns its destination from SendAddr at
            // Open; only a borrowed socket gets an entry.
            _sendTo[i] = SockAddr();

            const SockAddr& destination = i == 0 ? _info.addr1 : _info.addr2;
            const SockAddr& local = i == 0 ? _info.localAddr1 : _info.localAddr2;
            // The slot stays empty and isn't counted. With only the second destination set, slot 0
            // is empty and the send methods pick slot 1.
            if (!destination.IsAddressAndPortSet()) {
                continue;
            }
            if (_log) {
                _log->LogRecord(
                    wstring_format(L"RtpAudioSender \"%ls\": Init: RTP %ls output #%u from %ls to %ls", _name,
                                   media::AudioCodecTypeToName(_info.format.GetCodecType()), i,
                                   local.ToString(), destination.ToString()),
                    2);
            }
            if (_info.localSockets[i]) {
                _sockets[i] = _info.localSockets[i];
                _direct[i] = _DirectSock(*_sockets[i]);
                _borrowed[i] = true;
                _sendTo[i] = destination;
                ++opened;
                continue;
            }
            UdpSockInfo sockInfo;
            sockInfo.RecvAddr = local;
            sockInfo.SendAddr = destination;
            sockInfo.SyncSend = _info.syncSend;
            // A negative length becomes 0; a bare cast would turn -1 into 4294967295.
            sockInfo.SendQueueSize =
                static_cast<uint32_t>(_info.sendQueueLength < 0 ? 0 : _info.sendQueueLength);
            sockInfo.WaitIfBlocked = false;
            _sockets[i] =
                _info.autoReopenSockets ? CreateUdpSockAuto(*_netManager) : CreateUdpSock(*_netManager);
            if (!_sockets[i]) {
                continue;
            }
            // A socket that failed to open logs its error; a self-reopening one keeps trying.
            _sockets[i]->Open(sockInfo);
            _direct[i] = _DirectSock(*_sockets[i]);
            ++opened;
        }
        // Reached when neither destination is set or no socket object could be made.
        if (opened == 0) {
            return err.StrError(L"Couldn't open any of the requested sockets");
        }
    }
    {
        // Both destinations share one sequence and one SSRC, which is the first destination's
        // port: port 5004 gives SSRC 5004.
        std::lock_guard lock(_sendMutex);
        _sequence = 0;
        _timestamp = 0;
        _ssrc = _info.addr1.GetPort();
    }
    // Last: the renderer's clock starts sending as soon as it is initialised.
    if (_info.stretchBufferType == StretchBufferType::Channels) {
        auto renderer = _createChannelsRenderer();
        if (!renderer) {
            return err.StrError(L"Can't initialize RtpAudioSender: no channels renderer");
        }
        // Kept in a local until it has started, so a refused renderer never becomes _renderer and
        // SendAudioChan can't feed it.
        ErrInfo rendererErr = renderer->Init(_info);
        if (!rendererErr) {
            renderer->Deinit();
            return rendererErr;
        }
        _renderer = std::move(renderer);
    }
    return err;
}

void RtpAudioSenderBase::Deinit()
{
    _Deinit();
}

void RtpAudioSenderBase::_Deinit()
{
    // The renderer goes first: its clock sends through the sockets that are closed next.
    if (_renderer) {
        _renderer->Deinit();
        _renderer.reset();
    }
    _CloseSockets();
}

void RtpAudioSenderBase::_CloseSockets()
{
    for (unsigned int i = 0; i < 2; ++i) {
        if (_sockets[i] && !_borrowed[i]) {
            _sockets[i]->Close();
        }
        _sockets[i].reset();
        _direct[i] = nullptr;
        _borrowed[i] = false;
    }
}

// GetUdpSockPtr may answer with a socket other than sock itself, as a wrapper would. The
// comparison rejects that, so sends don't bypass the wrapper. The cast to IUdpSock makes both
// sides the same pointer type.
UdpSock* RtpAudioSenderBase::_DirectSock(IUdpSock& sock)
{
    UdpSock* udp = sock.GetUdpSockPtr();
    return udp != nullptr && static_cast<IUdpSock*>(udp) == &sock ? udp : nullptr;
}

void RtpAudioSenderBase::SendAudio(const media::AudioBuffer& buffer)
{
    if (!buffer.IsValidAudioBuffer()) {
        return;
    }
    _sendAudio(buffer);
}

void RtpAudioSenderBase::SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    _sendAudio(channels, count);
}

void RtpAudioSenderBase::SendAudioChan(const float* samples, const media::SampleCounter& count,
                                       unsigned int channel)
{
    // The samples aren't sent here; they come back through SendAudio once the renderer's clock has
    // gathered a packet.
    if (_renderer) {
        _renderer->AppendAudioChannel(samples, count, channel);
    }
}

bool RtpAudioSenderBase::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    return RtpAudioSenderMetrics::CollectStatistics(out);
}

void RtpAudioSenderBase::_sendPacket(std::unique_ptr<Packet> packet)
{
    if (packet) {
        _sendPacketAt(std::move(packet), HRT_GetMicrosec());
    }
}

long RtpAudioSenderBase::_sendPacketAt(std::unique_ptr<Packet> packet, long startMks)
{
    // Microseconds to the clock's finer unit, 1000 to one: 1500 becomes 1500000, and an end of
    // 1523400 is answered as 1523. Widened before multiplying, since long has only 32 bits on
    // Windows.
    const uint64_t start = static_cast<uint64_t>(startMks) * 1000;
    return static_cast<long>(_sendPacketAtClock(std::move(packet), start) / 1000);
}

uint64_t RtpAudioSenderBase::_sendDatagramAtClock(uint8_t* datagram, size_t bytes, uint64_t startClock)
{
    // Too short to hold a header: returns before a sequence number is used up.
    if (datagram == nullptr || bytes < RtpHeader::Size) {
        return startClock;
    }
    std::unique_lock lock(_sendMutex);
    // Picks the first filled slot. With both filled, the test of the other slot below rejects the
    // short path; with neither, i is 1 and the test of its own slot does.
    const unsigned int i = _sockets[0] ? 0 : 1;
    if (_info.useTcp || !_sockets[i] || _sockets[1 - i] || _direct[i] == nullptr) {
        // _sendPacketAtClock locks the same mutex, which isn't recursive, so holding it across the
        // call would deadlock. Nothing has been stamped yet; the copy gets its number there.
        lock.unlock();
        auto packet = AllocateUdpPacket(bytes);
        packet->Append(reinterpret_cast<const char*>(datagram), bytes);
        return _sendPacketAtClock(std::move(packet), startClock);
    }
    auto* header = reinterpret_cast<RtpHeader*>(datagram);
    // The counters are 64-bit and the header fields narrower, so the casts wrap: sequence 65535 is
    // followed by 65536, sent as 0. The timestamp is only read here; advancing it is left to the
    // subclass.
    header->SetSeqNum(static_cast<uint16_t>(_sequence));
    header->SetTimestamp(static_cast<uint32_t>(_timestamp));
    header->SetSSrc(_ssrc);
    ++_sequence;
    // Goes into SendAt holding the start reading; what it holds afterwards is the end time
    // reported and returned.
    uint64_t endClock = startClock;
    _direct[i]->SendAt(reinterpret_cast<const char*>(datagram), bytes, _sendTo[i], endClock);
    OnMetricsPacketSentAt(static_cast<long>(startClock / 1000), static_cast<long>(endClock / 1000), bytes);
    return endClock;
}

uint64_t RtpAudioSenderBase::_sendPacketAtClock(std::unique_ptr<Packet> packet, uint64_t startClock)
{
    if (!packet) {
        return startClock;
    }
    std::lock_guard lock(_sendMutex);
    // Read now, because the packet is moved away below and the metrics still need its size.
    const size_t bytes = packet->GetDataSize();
    if (RtpHeader* header = GetRtpHeader(*packet)) {
        header->SetSeqNum(static_cast<uint16_t>(_sequence));
        header->SetTimestamp(static_cast<uint32_t>(_timestamp));
        header->SetSSrc(_ssrc);
    }
    // Counts packets without an RTP header too, although those go out unstamped.
    ++_sequence;
    // Zero: no socket of ours read the clock at the end.
    uint64_t endClock = 0;
    if (_info.useTcp) {
        if (_pipe) {
            _pipe->Send(std::move(packet));
        }
    } else if (_sockets[0] && _sockets[1]) {
        // Both sockets send the same stamped packet, so it needs shared ownership; the second send
        // takes over the last reference held here.
        std::shared_ptr<Packet> shared = SharePacket(std::move(packet));
        _sockets[0]->Send(shared, _sendTo[0]);
        _sockets[1]->Send(std::move(shared), _sendTo[1]);
    } else if (_sockets[0] || _sockets[1]) {
        // One destination takes the packet whole: no shared ownership to allocate.
        const unsigned int i = _sockets[0] ? 0 : 1;
        if (_direct[i] != nullptr) {
            endClock = startClock;
            _direct[i]->SendAt(std::move(packet), _sendTo[i], endClock);
        } else {
            _sockets[i]->Send(std::move(packet), _sendTo[i]);
        }
    }
    // Still 0 after a pipe, two sockets or a socket that isn't direct, so the clock is read here
    // instead.
    if (endClock == 0) {
        endClock = hrt::GetClock();
    }
    // The metrics take microseconds, hence the division. Reported under the send mutex, so the
    // calls come one at a time and in sending order.
    OnMetricsPacketSentAt(static_cast<long>(startClock / 1000), static_cast<long>(endClock / 1000), bytes);
    return endClock;
}

}  // namespace Network
