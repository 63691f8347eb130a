/*
 * Joins a stretching receiver and a sender into one two-way RTP stream. Init builds the enabled
 * directions from one configuration, and audio calls reach them only while the atomic _started
 * flag is set. The sender may use the receiver's sockets and, for schemes with the QM4XX bit,
 * follows its clock: each SendAudio inverts the receiver's rate ratio and hands it on before the
 * samples. Receiver events travel the other way, through a mutex-guarded handler slot. Because of
 * these ties the receiver is set up before the sender and taken down after it.
 */
#include "rtpio/rtp_stretch_transceiver.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"

#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpStretchTransceiverSource = "src/rtpio/rtp_stretch_transceiver.cpp";

// The receiver of a PtpOff_QM4XX stream starts from the rate ratio of that peer's clock.
constexpr double kQm4xxInitialIoRatio = 0.99981399375;
constexpr uint32_t kQm4xxBit = 8;
// How many packets the receive queue holds ahead of the expected one.
constexpr uint32_t kReceiveQueueLength = 2;
// Frames over which the stretch sender spreads a ratio change.
constexpr unsigned int kRatioTransitionFrames = 32;

bool IsQm4xx(RtpSyncScheme scheme)
{
    // Tests a single bit, so any scheme value carrying it matches: 12 does (12 & 8 = 8), 7 does
    // not.
    return (static_cast<uint32_t>(scheme) & kQm4xxBit) != 0;
}

StretchBufferType ResolveStretchBufferType(const RtpIoInfo& info)
{
    // Both directions resolve their buffer type here, so the receiver and the sender of one stream
    // get the same type.
    return info.serverSide ? RtpIoStreamSyncScheme::ResolveServerStretchBufferType(info.syncScheme)
                           : RtpIoStreamSyncScheme::ResolveClientStretchBufferType(info.syncScheme);
}

// The stream's context with the transport replaced (endpoints, pipe and delays).
void CopyContext(StretchBufferContext& target, const RtpIoInfo& info, const RtpTransportInfo& transport)
{
    static_cast<RtpTransportContext&>(target) = info;
    // Has to follow the context assignment, so that the transport of this direction is the one
    // that stays.
    static_cast<RtpTransportInfo&>(target) = transport;
    target.name = info.name;
    target.stretchBufferType = ResolveStretchBufferType(info);
}

}  // namespace

RtpStretchTransceiver::RtpStretchTransceiver(metrics::Registry& registry, INetManager& netManager,
                                             const std::wstring& name)
    : _component{name.empty() ? std::wstring(L"RtpStretchTransceiver") : name}, _netManager(netManager),
      _registry(registry)
{
    Environment environment;
    _log = environment->DebugLog();
}

RtpStretchTransceiver::~RtpStretchTransceiver()
{
    // The flag goes first, to turn new audio calls away, and the sender goes before the receiver
    // whose sockets it may be using.
    _started.store(false, std::memory_order_release);
    _deinitSender();
    _deinitReceiver();
    {
        // The receiver's callback holds its own copy of the slot pointer. Emptying the handler
        // under the lock means that a callback reading the slot later finds nothing to call.
        std::lock_guard lock(_inputEvents->mutex);
        _inputEvents->handler = nullptr;
    }
    _receiver.reset();
}

RtpStretchReceiverInfo RtpStretchTransceiver::MakeReceiverInfo(const RtpIoInfo& info)
{
    RtpStretchReceiverInfo receiver;
    CopyContext(receiver, info, info.receiveTransport);
    if (!info.receiveTransport.useTcp) {
        // Datagrams come only from the host the stream is sent to.
        for (const SockAddr* peer : {&info.sendTransport.addr1, &info.sendTransport.addr2}) {
            // Either address may be unset and is then left out. For TCP the list stays empty.
            if (peer->IsSet()) {
                receiver.peerAddrs.push_back(*peer);
            }
        }
    }
    receiver.initialIoRatio = IsQm4xx(info.syncScheme) ? kQm4xxInitialIoRatio : 1.0;
    receiver.resampleOnPull = info.receiveResampleOnPull;
    receiver.autoReopenSockets = info.autoSockets;
    receiver.inQueueInfo.QueueLength = kReceiveQueueLength;
    return receiver;
}

RtpAudioSenderInfo RtpStretchTransceiver::MakeSenderInfo(const RtpIoInfo& info)
{
    RtpAudioSenderInfo sender;
    CopyContext(sender, info, info.sendTransport);
    // The sender binds the receiving ports, so that the peer sees one address for both directions.
    sender.localAddr1 = info.receiveTransport.addr1;
    sender.localAddr2 = info.receiveTransport.addr2;
    sender.syncSend = info.senderSyncSend;
    sender.sendQueueLength = info.senderSendQueueLength;
    sender.resampleOnPull = info.sendResampleOnPull;
    sender.autoReopenSockets = info.autoSockets;
    // The sender itself follows no clock; a stretch sender gets its ratio on every send.
    sender.syncScheme = RtpTransportContext().syncScheme;
    sender.resamplerType = RtpTransportContext().resamplerType;
    return sender;
}

// Rebuilds the stream from the configuration. It stops the stream first, so Start is needed again
// after each Init. The first failure is kept in _initError, which makes Start refuse until a later
// Init succeeds, and GetInfo() goes on returning the last configuration that was accepted in full.
ErrInfo RtpStretchTransceiver::Init(const RtpIoInfo& info)
{
    Deinit();
    ErrInfo err("Init", kRtpStretchTransceiverSource, __LINE__);
    // Receiving comes first because _initSender looks for the sockets to share in _receiver.
    if (info.receiveEnabled) {
        err = _initReceiver(info);
        if (!err.IsOk()) {
            _initError = err;
            return err;
        }
    } else {
        // A send-only stream follows no earlier receiver's clock.
        _receiver.reset();
    }
    if (info.sendEnabled) {
        err = _initSender(info);
        if (!err.IsOk()) {
            _initError = err;
            return err;
        }
    }
    _config = info;
    _initError = ErrInfo();
    return err;
}

void RtpStretchTransceiver::Deinit()
{
    _started.store(false, std::memory_order_release);
    _deinitSender();
    _deinitReceiver();
}

void RtpStretchTransceiver::_deinitSender()
{
    if (_sender) {
        _sender->Deinit();
        _sender.reset();
    }
    // Points into the object _sender owns, so it is cleared together with it; otherwise
    // _UpdateSendRatio would use a destroyed sender.
    _soxrSender = nullptr;
}

void RtpStretchTransceiver::_deinitReceiver()
{
    if (_receiver) {
        // The callback is removed before the shutdown, so that winding down the receiver does not
        // reach the application as a stream event.
        _receiver->SetEventCallback(nullptr);
        _receiver->Deinit();
    }
}

ErrInfo RtpStretchTransceiver::_initReceiver(const RtpIoInfo& info)
{
    _deinitReceiver();
    const RtpStretchReceiverInfo receiverInfo = MakeReceiverInfo(info);
    const metrics::Labels labels{metrics::MakeLabelDeviceId(info.name), {"comp_id", "receiver"}};
    // The old receiver goes first: its metric set holds the same labels.
    _receiver.reset();
    _receiver = std::make_shared<RtpStretchReceiver>(_registry, labels, _component, _netManager);
    // The callback captures the slot and not this, so it does not depend on the transceiver's
    // lifetime. It reads the handler at each event, so one set after Init takes effect without
    // another Init.
    _receiver->SetEventCallback([slot = _inputEvents](RtpStretchReceiverEvent event) {
        std::function<void(RtpInputEvent)> handler;
        {
            // The handler is copied under the lock and called after it is released. A handler may
            // therefore call SetRtpInputEventHandler itself without deadlocking on this mutex.
            std::lock_guard lock(slot->mutex);
            handler = slot->handler;
        }
        if (handler) {
            // Any event other than StreamOk is reported as StreamError.
            handler(event == RtpStretchReceiverEvent::StreamOk ? RtpInputEvent::StreamOk
                                                               : RtpInputEvent::StreamError);
        }
    });
    // Runs with the callback already in place, so an event raised during initialization can reach
    // the handler.
    return _receiver->Init(receiverInfo);
}

std::unique_ptr<IRtpAudioSender> RtpStretchTransceiver::_createSender(const metrics::Labels& labels,
                                                                      const RtpIoInfo& info)
{
    // The sync scheme is decided on before the format: a QM4XX stream gets the stretch sender
    // without a look at its codec. For the others the factory chooses by format and may return
    // null, which _initSender reports.
    if (IsQm4xx(info.syncScheme)) {
        return std::make_unique<RtpSoxrStretchSender>(_registry, labels, _component, _netManager);
    }
    return RtpIoFactory::CreateRtpAudioSender(_registry, labels, info.format, _component, _netManager);
}

ErrInfo RtpStretchTransceiver::_initSender(const RtpIoInfo& info)
{
    ErrInfo err("_initSender", kRtpStretchTransceiverSource, __LINE__);
    _deinitSender();
    const metrics::Labels labels{metrics::MakeLabelDeviceId(info.name), {"comp_id", "rtp_sender"}};
    auto sender = _createSender(labels, info);
    if (!sender) {
        return err.StrError(wstring_format(L"Init: can't create RTP sender for %ls",
                                           media::AudioCodecTypeToName(info.format.GetCodecType())));
    }
    RtpAudioSenderInfo senderInfo = MakeSenderInfo(info);
    if (_receiver && !info.sendTransport.useTcp) {
        // A second socket on the receiving port would steal the receiver's datagrams.
        for (unsigned int i = 0; i < 2; ++i) {
            // Socket 0 belongs to localAddr1 and socket 1 to localAddr2. A slot whose address is
            // unset is not filled.
            const SockAddr& local = i == 0 ? senderInfo.localAddr1 : senderInfo.localAddr2;
            if (local.IsSet()) {
                senderInfo.localSockets[i] = _receiver->GetSocket(i);
            }
        }
    }
    _sender = std::move(sender);
    // A second, non-owning view of the sender. It stays null for streams outside QM4XX, and that
    // is how _UpdateSendRatio knows there is no ratio to set.
    _soxrSender = IsQm4xx(info.syncScheme) ? dynamic_cast<IRtpAudioStretchSender*>(_sender.get()) : nullptr;
    return _sender->Init(senderInfo);
}

ErrInfo RtpStretchTransceiver::Start()
{
    if (!_initError.IsOk()) {
        return _initError;
    }
    // The release store pairs with the acquire load in IsStarted: a thread that sees true also
    // sees the receiver and sender that Init set up before it.
    _started.store(true, std::memory_order_release);
    return ErrInfo();
}

void RtpStretchTransceiver::Stop()
{
    // Only closes the gate. The receiver and sender stay initialized, so Start can resume without
    // another Init.
    _started.store(false, std::memory_order_release);
}

bool RtpStretchTransceiver::IsStarted() const
{
    return _started.load(std::memory_order_acquire);
}

const RtpIoInfo& RtpStretchTransceiver::GetInfo() const
{
    return _config;
}

void RtpStretchTransceiver::RecvAudio(media::AudioBuffer& buffer)
{
    // When a condition fails the buffer keeps its old contents, so a caller that needs silence
    // must clear it beforehand.
    if (IsStarted() && buffer.IsValidAudioBuffer() && buffer.IsPcmAudioBuffer() && _receiver) {
        _receiver->RecvAudio(buffer);
    }
}

void RtpStretchTransceiver::RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    if (IsStarted() && _receiver) {
        _receiver->RecvAudio(channels, count);
    }
}

void RtpStretchTransceiver::RecvAudioChan(float* destination, const media::SampleCounter& count,
                                          unsigned int channel)
{
    if (IsStarted() && _receiver) {
        _receiver->RecvAudioChan(destination, count, channel);
    }
}

double RtpStretchTransceiver::GetSendRatio() const
{
    // Sending runs opposite to receiving, hence the inverse: a receive ratio of 0.99981399375
    // gives about 1.000186. Without a receiver there is no clock to follow and the ratio is 1.
    return _receiver ? 1.0 / _receiver->GetIoRatio() : 1.0;
}

void RtpStretchTransceiver::SendAudio(const media::AudioBuffer& buffer)
{
    if (!IsStarted() || !buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer() || !_sender) {
        return;
    }
    // Refreshed before the samples are handed over, so this block is already stretched by the
    // receiver's current ratio.
    _UpdateSendRatio();
    _sender->SendAudio(buffer);
}

void RtpStretchTransceiver::SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    if (!IsStarted() || !_sender) {
        return;
    }
    _UpdateSendRatio();
    _sender->SendAudio(channels, count);
}

void RtpStretchTransceiver::_UpdateSendRatio()
{
    if (_soxrSender != nullptr) {
        _soxrSender->SetIoRatio(GetSendRatio(), kRatioTransitionFrames);
    }
}

void RtpStretchTransceiver::SendAudioChan(const float* samples, const media::SampleCounter& count,
                                          unsigned int channel)
{
    if (IsStarted() && _sender) {
        _sender->SendAudioChan(samples, count, channel);
    }
}

bool RtpStretchTransceiver::IsStreamOk() const
{
    // A stopped or send-only stream reports false, whatever its sender is doing.
    return IsStarted() && _receiver && _receiver->IsStreamOk();
}

void RtpStretchTransceiver::SetRtpInputEventHandler(const std::function<void(RtpInputEvent)>& handler)
{
    std::lock_guard lock(_inputEvents->mutex);
    // Replaces the previous handler, and an empty function switches reporting off. The lock keeps
    // the receiver's callback from copying a half-written handler.
    _inputEvents->handler = handler;
}

void RtpStretchTransceiver::OnSyncError()
{
    if (IsStarted() && _receiver) {
        _receiver->OnSyncError();
    }
}

bool RtpStretchTransceiver::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    if (!IsStarted()) {
        return false;
    }
    bool any = false;
    if (_receiver) {
        // The call stands left of the || on purpose. With any first, a true result from the
        // receiver would short-circuit the same expression for the sender, and its statistics
        // would be missing from the output.
        any = _receiver->CollectStatistics(out) || any;
    }
    if (_sender) {
        any = _sender->CollectStatistics(out) || any;
    }
    return any;
}

}  // namespace Network
