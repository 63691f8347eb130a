/*
 * Receives one RTP audio stream from up to two UDP inputs or a pipe and turns it into PCM that
 * callers pull at their own pace. A datagram passes the peer and payload-type checks, goes through
 * the reorder queue, and comes back through _OnPopPacket to PushToBuffers, directly for PCM or by
 * way of a packet renderer for compressed audio. Decoded frames enter _stretchBuffer, from which
 * the RecvAudio calls read. Arriving packets set the stream state to Ok, and pulls or IsStreamOk
 * set it to Error after a silence. Init must succeed before datagrams are accepted, because _ready
 * gates them.
 */
#include "rtpio/receive/rtp_stretch_receiver.h"

#include "codecs/audio_decoder_factory.h"
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/time/clock.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_codec_type.h"
#include "net/net_manager_interfaces.h"
#include "net/step_clock.h"
#include "net/udp_sock_auto.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/packets/rtp_audio_depacketizer_compressed.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/rtp_io.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/stretch/bypass_stretch_buffer.h"
#include "rtpio/stretch/stretch_buffer_factory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpStretchReceiverSource = "src/rtpio/receive/rtp_stretch_receiver.cpp";

std::shared_ptr<IDebugLog> StretchReceiverLog()
{
    Environment environment;
    return environment->DebugLog();
}

// A clock reading in the units of the metric marks (HRT_GetMicrosec).
long Mks(uint64_t clock)
{
    return static_cast<long>(clock / 1000);
}

// A switch can be set for one receiver or for all of them: for a receiver named "A.Receiver" and
// the suffix ".Trace", either "A.Receiver.Trace" or "*.Receiver.Trace" turns it on.
bool SwitchOn(IDebugLog* log, const std::wstring& name, const wchar_t* suffix)
{
    return log != nullptr &&
           (log->IsLogEnabled(name + suffix) || log->IsLogEnabled(std::wstring(L"*.Receiver") + suffix));
}

const std::wstring& CodecName(const media::AudioFormat& format)
{
    return media::AudioCodecTypeToName(format.GetCodecType());
}

// Whole milliseconds of one encoded frame; 0 when the format says nothing of its frames.
uint32_t CodecFrameMs(const media::AudioFormat& format)
{
    const auto& params = format.GetCodecSpecificParameters();
    if (!params || !format.IsCompressedAudioFormat()) {
        return 0;
    }
    if (format.GetCodecType() == media::AudioCodecType::OPUS) {
        if (const auto* opus = static_cast<media::OpusAudioCodecParameters*>(*params)) {
            const uint32_t mks = opus->GetFrameSizeMks();
            // UINT32_MAX stands for an unset frame size. The division truncates, so 20000 gives 20
            // ms and 2500 gives 2 ms.
            return mks == UINT32_MAX ? 0 : mks / 1000;
        }
    } else if (format.GetCodecType() == media::AudioCodecType::G726) {
        const auto* g726 = static_cast<media::G726AudioCodecParameters*>(*params);
        if (g726 != nullptr && format.GetSampleFrequency() != 0) {
            // Widened to 64 bits before the multiplication so that it can't overflow; 160 samples
            // at 8000 Hz give 20 ms.
            return static_cast<uint32_t>(uint64_t{g726->GetFrameSizeSamples()} * 1000 /
                                         format.GetSampleFrequency());
        }
    }
    return 0;
}

// Frames one packet of the stream carries, refused when it is unknown or above the limit.
std::optional<uint64_t> CheckedPacketSizeSamples(const RtpTransportContext& context, std::wstring& why)
{
    const uint64_t rate = context.format.GetSampleFrequency();
    const std::optional<uint64_t> samples = context.CalculatePacketSizeSamples();
    if (!samples || *samples == 0) {
        // The reason is written only on refusal; on success the caller's string is left as it was.
        why = L"the packet size is not known (no codec frame size and no RTP frame length)";
        return std::nullopt;
    }
    if (*samples > RtpTransportContext::kMaxPacketSeconds * rate) {
        why = wstring_format(L"a packet of %llu frames is longer than %llu s",
                             static_cast<unsigned long long>(*samples),
                             static_cast<unsigned long long>(RtpTransportContext::kMaxPacketSeconds));
        return std::nullopt;
    }
    return samples;
}

// Frames of a delay in ms, bounded by the packet limit.
uint64_t DelayFrames(int32_t ms, uint64_t rate)
{
    // Negative delays count as 0, and the upper bound keeps a wild setting from asking for a huge
    // buffer. 100 ms at 48000 Hz give 4800 frames.
    const uint64_t clamped =
        static_cast<uint64_t>(std::clamp<int64_t>(ms, 0, RtpTransportContext::kMaxPacketSeconds * 1000));
    return clamped * rate / 1000;
}

}  // namespace

template <typename... Args>
void RtpStretchReceiver::_Log(int level, const wchar_t* format, const Args&... args) const
{
    if (_log) {
        _log->LogRecord(wstring_format(format, args...), level);
    }
}

RtpStretchReceiver::RtpStretchReceiver(metrics::Registry& registry, const metrics::Labels& labels,
                                       const ComponentInfo& info, INetManager& netManager)
    : RtpAudioReceiverMetrics(registry, labels), _name(info.name + L".Receiver"), _log(StretchReceiverLog()),
      _registry(&registry), _netManager(&netManager), _queue(info), _timeout(hrt::GetClockFreq())
{
    // The switches are read once here, so a change in the log settings reaches only receivers
    // constructed later.
    if (_log) {
        _streamRecords = _log->GetLogStreamState(L"RtpStreams") != LogStreamState::Off;
        _logEnabled = SwitchOn(_log.get(), _name, L".Log");
        _stateLogEnabled = SwitchOn(_log.get(), _name, L".State");
        _traceLogEnabled = SwitchOn(_log.get(), _name, L".Trace");
    }
    // Set once: the queue keeps its callbacks across Deinit, and a second subscription would double
    // every event.
    _queue.SetPopPacketCallback([this](std::unique_ptr<Packet> packet) { _OnPopPacket(std::move(packet)); });
    _queue.SubscribeEvents([this](RtpInQueueEvent event) { _OnQueueEvent(event); });
}

RtpStretchReceiver::~RtpStretchReceiver()
{
    // Inputs close first, so that no datagram callback is running while the members it uses are
    // taken apart. Clearing the event callback then waits for a notification in progress on
    // another thread.
    Deinit();
    SetEventCallback(nullptr);
    _decodeBuffer.reset();
    _stagingBuffer.reset();
    _zeroPacket.packet.reset();
    // The metric set refers to the buffer.
    _stretchBufferMetrics.reset();
}

// ---- Set-up

ErrInfo RtpStretchReceiver::Init(const RtpStretchReceiverInfo& info)
{
    // A repeated Init starts from closed inputs. Pulls do not look at _ready and use the buffers
    // without a lock, so the caller has to keep them apart from Init and Deinit.
    Deinit();
    _state.store(Initial, std::memory_order_release);
    // Counting the silence from now gives the new stream one full timeout to deliver its first
    // packet before it is reported as failed.
    _lastPacketTime.store(hrt::GetClock(), std::memory_order_release);
    _timeout.store(hrt::GetClockFreq(), std::memory_order_relaxed);
    _position.store(0, std::memory_order_relaxed);
    // Made from the first packet of the new stream, whose size may differ.
    _zeroPacket.packet.reset();
    _foreignLogged.store(false);

    ErrInfo err("Init", kRtpStretchReceiverSource, __LINE__);
    _compressed = media::IsCompressedAudioType(info.format.GetCodecType());
    if (_compressed) {
        // Checked before any input opens: the decode buffer must be sized from a sane packet.
        std::wstring why;
        if (!CheckedPacketSizeSamples(info, why)) {
            return err.StrError(
                wstring_format(L"%ls: Init: can't receive %ls: %ls", _name, CodecName(info.format), why));
        }
    }
    _initPacketQueue(info);
    err = _initStretchBuffer(info);
    if (!err.IsOk()) {
        return err;
    }
    // Must precede the opening of the inputs, so that the per-packet check has its values before
    // the first datagram is let through.
    _initPayloadTypeCheck(info);
    err = _initTransport(info);
    if (!err.IsOk()) {
        return err;
    }
    if (_compressed) {
        err = _initCompressed(info);
        if (!err.IsOk()) {
            return err;
        }
    } else {
        media::AudioFormat interleaved(media::AudioCodecType::PCM32Float, info.format.GetSampleFrequency(),
                                       info.format.GetNumberOfChannels());
        media::AudioFormat planar(media::AudioCodecType::PCM32FloatP, info.format.GetSampleFrequency(),
                                  info.format.GetNumberOfChannels());
        // These views serve as shells: PushToStretchBuffer attaches the stretch buffer's own
        // memory to them for one write and detaches it again.
        _interleavedView = media::AudioBuffer::Allocate(interleaved);
        _planarView = media::AudioBuffer::Allocate(planar);
        // A renderer left from an earlier compressed stream would otherwise be given the PCM
        // packets by _OnPopPacket.
        _renderer.reset();
    }
    // The inputs are open by now, but their datagrams are dropped until _ready is set. The release
    // store pairs with the acquire load in the datagram callbacks, so a callback that sees true
    // also sees _config and everything else prepared above. An early return leaves _ready false,
    // and the inputs stay mute until the next Init or Deinit.
    _config = info;
    _ready.store(true, std::memory_order_release);
    return err;
}

// Stops the inputs before freeing what their callbacks use: the queue's slots, the decode buffer
// and the decoder's state. The order must be kept. The stretch buffer is left in place, so pulls
// made afterwards still find one. Calling it twice does no harm, since each member is tested or
// may be reset again.
void RtpStretchReceiver::Deinit()
{
    _ready.store(false, std::memory_order_release);
    // Closing waits for a callback in progress on that socket.
    for (auto& sock : _sockets) {
        if (sock) {
            sock->Close();
            sock.reset();
        }
    }
    if (_pipe) {
        // The same key, this object's address, was used to get the pipe and to register as its
        // receiver.
        _pipe->Release(reinterpret_cast<uintptr_t>(this));
        _pipe.reset();
    }
    _queue.Deinit();
    _decodeBuffer.reset();
    _stagingBuffer.reset();
    if (_decoder) {
        _decoder->Reset();
    }
}

void RtpStretchReceiver::_initPacketQueue(const RtpStretchReceiverInfo& info)
{
    _queue.Init(info.inQueueInfo);
}

// Raises the delays to what the codec's frames need and leaves them alone when the frame length is
// unknown. For 20 ms frames, a delay of 40 and a maximum of 100 become 60 (three frames) and 120
// (twice the delay). _initCompressed calls this too, so that its buffer size follows the same
// figures.
RtpStretchReceiverInfo RtpStretchReceiver::_adjustStretchBufferParameters(const RtpStretchReceiverInfo& info)
{
    RtpStretchReceiverInfo adjusted = info;
    const uint32_t frameMs = CodecFrameMs(info.format);
    if (frameMs != 0) {
        adjusted.delay = std::max<int32_t>(adjusted.delay, static_cast<int32_t>(3 * frameMs));
        adjusted.delayMax = std::max<int32_t>(adjusted.delayMax, 2 * adjusted.delay);
    }
    return adjusted;
}

ErrInfo RtpStretchReceiver::_initStretchBuffer(const RtpStretchReceiverInfo& info)
{
    ErrInfo err("_initStretchBuffer", kRtpStretchReceiverSource, __LINE__);
    StretchBufferContext context = _adjustStretchBufferParameters(info);
    context.logEnabled = _logEnabled;
    context.stateLogEnabled = _stateLogEnabled;
    context.traceLogEnabled = _traceLogEnabled;
    const auto scheme = static_cast<uint32_t>(info.syncScheme);
    // The meter runs for schemes of 2 and above whose bit of value 4 is clear: 2 and 3 turn it on,
    // 0, 1 and 4 to 7 leave it off.
    context.rateMeterEnabled = scheme >= 2 && (scheme & 4u) == 0;

    // The old set refers to the old buffer.
    _stretchBufferMetrics.reset();
    // _bypass is a plain pointer into the object _stretchBuffer owns, so it has to be cleared
    // before that object goes away.
    _bypass = nullptr;
    _stretchBuffer.reset();
    std::shared_ptr<Media::ISyncStretchBuffer> buffer;
    try {
        if (context.stretchBufferType == StretchBufferType::Channels) {
            buffer = Media::StretchBufferFactory::CreateAndInitAsyncStretchBuffer(*_registry, context);
        } else {
            buffer = Media::StretchBufferFactory::CreateAndInitSyncStretchBuffer(*_registry, context);
        }
    } catch (const std::exception& error) {
        // Exceptions from the factory stop here and become an error result, so Init's callers have
        // one way of learning of a failure.
        return err.StrError(text::UTF8_UTF16(error.what()));
    }
    if (!buffer) {
        return err.StrError(L"Can't create stretch buffer. CreateAndInitSyncStretchBuffer returned null");
    }
    _stretchBuffer = buffer;
    // Null for other kinds of buffer; RecvAudio then takes the way through the staging buffer.
    _bypass = dynamic_cast<Media::BypassStretchBuffer*>(buffer.get());
    try {
        const auto label = metrics::MakeLabelDeviceId(info.name);
        _stretchBufferMetrics = std::make_unique<RtpStretchBufferMetrics>(
            *_registry, metrics::Labels{{label.first, label.second}},
            text::UTF16_UTF8(_name + L".StretchBuffer"), context, _stretchBuffer.get());
    } catch (const std::exception& error) {
        // The stream works without its buffer's metrics.
        _Log(0, L"RtpStretchReceiver exception: %ls", text::UTF8_UTF16(error.what()));
    }
    // A weak pointer, so that the buffer's callback doesn't prolong the log's life; texts that
    // come after the log is gone are dropped.
    std::weak_ptr<IDebugLog> log = _log;
    _stretchBuffer->SetBufferLogCallback([log](const std::wstring& text) {
        if (auto target = log.lock()) {
            target->LogRecord(std::wstring_view(text), 0);
        }
    });
    return err;
}

void RtpStretchReceiver::_initPayloadTypeCheck(const RtpStretchReceiverInfo& info)
{
    // What the per-packet check needs, worked out once: it must not allocate.
    _expectedPt = IRtpIo::AudioFormatToPayloadType(info.format, info.payloadProtocolVersion);
    _expectedPtUsable = false;
    // A type found in the table is usable when the format it names is valid. The three stream
    // types say nothing of rate or channels by themselves, so for them the configured format has
    // to be valid. With no type at all the flag stays false, and packets pass only if info fixes a
    // payload type.
    if (_expectedPt != RtpPtNone) {
        const auto named = IRtpIo::PayloadTypeToAudioFormat(_expectedPt);
        const bool streamType =
            _expectedPt == RtpPtStreamPcm || _expectedPt == RtpPtOpus || _expectedPt == RtpPtCompressedPcm;
        _expectedPtUsable =
            (named && named->IsValidAudioFormat()) || (streamType && info.format.IsValidAudioFormat());
    }
}

ErrInfo RtpStretchReceiver::_initTransport(const RtpStretchReceiverInfo& info)
{
    ErrInfo err("_initTransport", kRtpStretchReceiverSource, __LINE__);
    if (info.useTcp) {
        // Without a manager or an id there is nothing to attach to; this is not an error, and Init
        // goes on without an input.
        if (info.pipeManager == nullptr || info.pipeId.empty()) {
            return err;
        }
        const auto userId = reinterpret_cast<uintptr_t>(this);
        _pipe = info.pipeManager->GetPipe(info.pipeId, userId);
        if (_pipe) {
            _pipe->AddReceiver(userId, this);
        }
        return err;
    }
    _pipe.reset();
    INetManager* manager = _netManager;
    bool any = false;
    for (unsigned i = 0; i < 2; ++i) {
        if (_sockets[i]) {
            _sockets[i]->Close();
            _sockets[i].reset();
        }
        const SockAddr& addr = i == 0 ? info.addr1 : info.addr2;
        if (!addr.IsSet()) {
            continue;
        }
        // Set as soon as an address is configured, whether or not its socket opens. The call
        // therefore fails only when neither address is set.
        any = true;
        _Log(2, L"%ls: Init: RTP %ls input #%u at %ls, delay=%d, delay_max=%d", _name, CodecName(info.format),
             i, addr.ToString(), info.delay, info.delayMax);
        _sockets[i] = info.autoReopenSockets ? CreateUdpSockAuto(*manager) : CreateUdpSock(*manager);
        if (!_sockets[i]) {
            continue;
        }
        UdpSockInfo sockInfo;
        sockInfo.RecvAddr = addr;
        sockInfo.MaxDatagramSize = 1472;
        sockInfo.LoadFactor = 1000;
        // shared_from_this requires that a shared_ptr already owns the receiver when Init runs.
        // The socket gets a weak pointer, so an open input doesn't keep the receiver alive.
        sockInfo.Receiver = std::weak_ptr<IUdpReceiver>(shared_from_this());
        // A socket that failed to open logs its error; a self-reopening one keeps trying.
        _sockets[i]->Open(sockInfo);
        if (i == 0 && _sockets[0]->GetNetManager() != nullptr) {
            // Both inputs on one reactor thread.
            manager = _sockets[0]->GetNetManager();
        }
    }
    if (!any) {
        // Puts the receiver back to its closed state; the queue had already been given its slots.
        Deinit();
        return err.StrError(L"Can't initialize RTP receiver. None of sockets could be opened");
    }
    return err;
}

// Replaces the decoder with one for the given format. A missing decoder, a failed Setup and an
// exception each come back as an error result; the first two are also logged here.
ErrInfo RtpStretchReceiver::_initDecoder(const media::AudioFormat& format)
{
    ErrInfo err("_initDecoder", kRtpStretchReceiverSource, __LINE__);
    try {
        if (_decoder) {
            _decoder->Reset();
        }
        _decoder = media::CreateAudioStreamDecoderSync(format.GetCodecType());
        if (!_decoder) {
            const std::wstring text = wstring_format(L"Init: Can't create Decoder %ls", CodecName(format));
            _Log(0, L"RtpStretchReceiver \"%ls\": %ls", _name, text);
            return err.StrError(text);
        }
        if (!_decoder->Setup(format)) {
            const std::wstring text = wstring_format(L"Init: Decoder %ls setup failed", CodecName(format));
            _Log(0, L"RtpStretchReceiver \"%ls\": %ls", _name, text);
            return err.StrError(text);
        }
    } catch (const std::exception& error) {
        return err.StrError(text::UTF8_UTF16(error.what()));
    }
    return err;
}

ErrInfo RtpStretchReceiver::_initCompressed(const RtpStretchReceiverInfo& info)
{
    ErrInfo err("_initCompressed", kRtpStretchReceiverSource, __LINE__);
    std::wstring why;
    // Init has already refused an unknown or too long packet for the same info, so the fallback to
    // 0 isn't reached from there.
    const uint64_t packetFrames = CheckedPacketSizeSamples(info, why).value_or(0);
    const uint64_t rate = info.format.GetSampleFrequency();
    const RtpStretchReceiverInfo adjusted = _adjustStretchBufferParameters(info);
    // Room for the largest packet the receiver accepts, so that decoding never grows the buffer.
    const uint64_t capacity = std::max(packetFrames, DelayFrames(adjusted.delayMax, rate));
    // Doubles as the limit _pushCompressed holds packets to. For Opus at 48000 Hz with 20 ms
    // packets and an adjusted maximum delay of 120 ms, a packet has 960 frames and the limit is
    // 5760.
    _maxPacketFrames = static_cast<media::SampleCounter>(capacity);

    auto format = info.format.Clone();
    // The decoder's output has to lie as the stretch buffer expects it: one plane per channel for
    // the Channels type, interleaved otherwise. Rate and channel count come from the cloned stream
    // format.
    format->SetCodecType(info.stretchBufferType == StretchBufferType::Channels
                             ? media::AudioCodecType::PCM32FloatP
                             : media::AudioCodecType::PCM32Float);
    // The clone still carries the codec's parameters, which have no meaning for decoded PCM.
    format->SetCodecSpecificPars(nullptr);
    _decodeBuffer = media::AudioBuffer::Allocate(format, static_cast<media::SampleCounter>(capacity));
    if (!_decodeBuffer ||
        !_decodeBuffer->SetPcmSampleSize(static_cast<media::SampleCounter>(packetFrames), false)) {
        return err.StrError(wstring_format(L"%ls: Init: can't allocate the decode buffer", _name));
    }
    err = _initDecoder(info.format);
    if (!err.IsOk()) {
        return err;
    }
    _renderer = RtpIoFactory::CreateRtpPacketRenderer(info, info.inQueueInfo);
    if (!_renderer) {
        return err.StrError(
            wstring_format(L"%ls: Init: no packet renderer for %ls streams", _name, CodecName(info.format)));
    }
    // Real packets and the renderer's silent ones take the same way into the buffer. The returned
    // frame count matters: RtpMissedPacketsRenderer derives the next expected timestamp from it.
    return _renderer->Init([this](std::unique_ptr<Packet> packet) {
        RtpPacketView view(std::move(packet));
        return PushToBuffers(view);
    });
}

void RtpStretchReceiver::_initZeroPacket(const Packet& first)
{
    const auto type = _config.format.GetCodecType();
    std::unique_ptr<Packet> packet;
    if (media::IsPcmAudioType(type)) {
        packet = AllocateUdpPacket(first.GetDataSize());
        packet->SetDataSize(first.GetDataSize());
        std::memset(packet->GetDataPtr(), 0, packet->GetDataSize());
    } else if (type == media::AudioCodecType::OPUS || type == media::AudioCodecType::G726) {
        // Memory is reserved for a full block, but the data size covers the header alone, so the
        // packet carries no payload.
        packet = AllocateUdpPacket(_config.GetMaxRtpBlockLengthBytes() + RtpHeader::Size);
        packet->SetDataSize(RtpHeader::Size);
    } else {
        return;
    }
    RtpHeader* header = GetRtpHeader(*packet);
    header->Clear(2);
    header->SetPayloadType(media::IsPcmAudioType(type) ? IRtpIo::PcmStreamPayloadType(_config)
                                                       : IRtpIo::AudioFormatToPayloadType(
                                                             _config.format, _config.payloadProtocolVersion));
    _zeroPacket = RtpPacketView(std::move(packet));
}

// The callback is invoked under the same mutex. Once this returns, the previous callback is no
// longer running on another thread and won't be called again.
void RtpStretchReceiver::SetEventCallback(std::function<void(RtpStretchReceiverEvent)> callback)
{
    std::lock_guard lock(_eventMutex);
    _eventCallback = std::move(callback);
}

// The pointer is not owned: the target has to be taken out with DelTarget before it is destroyed.
// _hasTargets lets the packet path skip the mutex while nobody is registered.
void RtpStretchReceiver::AddTarget(ISyncTarget* target)
{
    std::lock_guard lock(_targetsMutex);
    _targets.insert(target);
    _hasTargets.store(true, std::memory_order_release);
}

// OnSync runs under the same mutex, so after this returns no other thread is still calling the
// target. An unknown target gives an error and changes nothing.
ErrInfo RtpStretchReceiver::DelTarget(ISyncTarget* target)
{
    ErrInfo err("DelTarget", kRtpStretchReceiverSource, __LINE__);
    std::lock_guard lock(_targetsMutex);
    if (_targets.erase(target) == 0) {
        err.StrError(L"Sync target not found");
    }
    _hasTargets.store(!_targets.empty(), std::memory_order_release);
    return err;
}

// ---- Packet path

void RtpStretchReceiver::OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet,
                                            const SockAddr& from)
{
    if (!packet || !_ready.load(std::memory_order_acquire)) {
        return;
    }
    // Input 1's slot is written only while no callback can run (before ready, after its socket closed).
    const std::shared_ptr<IUdpSock>& second = _sockets[1];
    // A self-reopening socket may pass its inner socket to the callback, so the underlying
    // pointers are compared as well. The index chooses the metrics; both inputs feed the same
    // queue, where the second copy of a packet is sorted out by its number.
    const unsigned long index =
        second && sock != nullptr &&
                (sock == second.get() || sock->GetUdpSockPtr() == second->GetUdpSockPtr())
            ? 1
            : 0;
    // A datagram from a foreign sender still shows in the input's metrics, but it never reaches
    // the queue and doesn't count as a sign of life for the stream.
    if (!_IsFromPeer(from)) {
        // Refused at once: its handling took no time worth a reading.
        const long arrived = Mks(StepClock::Arrival() != 0 ? StepClock::Arrival() : hrt::GetClock());
        OnMetricsPacketReceivedAt(index, packet->GetDataSize(), arrived);
        OnMetricsPacketReceivedCompletedAt(index, arrived);
        return;
    }
    OnDatagramReceived(index, std::move(packet));
}

// Compares IP addresses alone, so a peer may send from any port. With the filter off or no peers
// listed, every sender is accepted.
bool RtpStretchReceiver::_IsFromPeer(const SockAddr& from)
{
    if (!_config.peerFilterEnabled || _config.peerAddrs.empty()) {
        return true;
    }
    for (const SockAddr& peer : _config.peerAddrs) {
        if (peer.GetIPasBin() == from.GetIPasBin()) {
            return true;
        }
    }
    _foreignDrops.fetch_add(1, std::memory_order_relaxed);
    // The exchange lets one caller through, so a flood of foreign datagrams costs one record until
    // Init clears the flag.
    if (!_foreignLogged.exchange(true)) {
        _Log(0, L"%ls: datagram from %ls dropped: not the stream's peer (further ones are counted)", _name,
             from.ToString());
    }
    return false;
}

void RtpStretchReceiver::OnDataReceived(std::unique_ptr<Packet>& packet)
{
    if (!packet || !_ready.load(std::memory_order_acquire)) {
        return;
    }
    // Pipe data is booked as input 0 and comes without a sender address, so the peer filter has
    // nothing to act on.
    OnDatagramReceived(0, std::move(packet));
}

void RtpStretchReceiver::OnDatagramReceived(unsigned long index, std::unique_ptr<Packet> packet)
{
    if (!packet) {
        return;
    }
    // The handling starts at the reading the datagram arrived with; each push reads the clock once, at its
    // end, and the last reading ends the handling. It is kept for the reactor, whose timing of the
    // callback ends there too.
    // A stream's metrics are cold by its next datagram: their misses overlap the handling.
    PrefetchPacketMetrics(index);
    if (_stretchBufferMetrics) {
        _stretchBufferMetrics->PrefetchPush();
    }
    const uint64_t arrived = StepClock::Arrival() != 0 ? StepClock::Arrival() : StepClock::Read();
    // While this is non-zero a datagram is being handled, and _OnInputPacket and PushToBuffers
    // start from it instead of reading the clock again.
    _stepClock = arrived;
    _stepRead = false;
    OnMetricsPacketReceivedAt(index, packet->GetDataSize(), Mks(arrived));
    OnDatagramReceived(packet);
    // A datagram that led to no push, such as a late or held one, has no later reading, so the
    // clock is read here.
    const uint64_t done = _stepRead ? _stepClock : StepClock::Read();
    StepClock::Keep(done);
    OnMetricsPacketReceivedCompletedAt(index, Mks(done));
    _stepClock = 0;
}

// True means that the packet was handed to the queue, which may still hold or drop it. The packet
// has been moved away by then; on false it stays with the caller.
bool RtpStretchReceiver::OnDatagramReceived(std::unique_ptr<Packet>& packet)
{
    if (!packet) {
        return false;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header == nullptr) {
        _shortDrops.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!_AcceptPayloadType(*header)) {
        return false;
    }
    if (!_zeroPacket.packet && header->PayloadType() != RtpPtCompressedPcm) {
        _initZeroPacket(*packet);
    }
    _queue.PushPacket(std::move(packet));
    return true;
}

// A configured payload type is decisive and replaces the type worked out from the format.
bool RtpStretchReceiver::_AcceptPayloadType(const RtpHeader& header) const
{
    if (_config.payloadType) {
        return header.PayloadType() == *_config.payloadType;
    }
    return _expectedPtUsable && header.PayloadType() == _expectedPt;
}

void RtpStretchReceiver::_OnPopPacket(std::unique_ptr<Packet> packet)
{
    if (packet) {
        // Called on delivery, not on arrival: late packets and second copies never get here, a
        // held one counts when its turn comes, and a marker does not keep the stream alive.
        _OnInputPacket();
        if (_renderer) {
            _renderer->Process(std::move(packet));
        } else {
            RtpPacketView view(std::move(packet));
            PushToBuffers(view);
        }
        return;
    }
    if (_renderer) {
        _renderer->Process(nullptr);
    } else if (_zeroPacket.packet) {
        PushToBuffers(_zeroPacket);
    }
}

// For the two far resets the queue fires the event before it delivers the new packet, so the
// decoder, the renderer and the position are already cleared when that packet is decoded. Overflow
// needs no such step: there every missing number is delivered as a marker and the stream goes on.
void RtpStretchReceiver::_OnQueueEvent(RtpInQueueEvent event)
{
    switch (event) {
    case RtpInQueueEvent::ResetFarBehind:
    case RtpInQueueEvent::ResetFarAhead:
        _position.store(0, std::memory_order_relaxed);
        if (_renderer) {
            _renderer->Reset();
        }
        // A jump this far is a new stream (a new sender): its encoder starts afresh, so must the decoder,
        // or the old predictor state sounds as a click.
        if (_decoder) {
            _decoder->Reset();
        }
        OnMetricsStreamReset();
        if (_stretchBuffer) {
            _stretchBuffer->OnSyncError();
        }
        break;
    case RtpInQueueEvent::PacketLost:
        if (_stretchBufferMetrics) {
            _stretchBufferMetrics->OnMetricsDropPacket();
        }
        OnMetricsDropPacket();
        break;
    default:
        break;
    }
}

media::SampleCounter RtpStretchReceiver::PushToBuffers(RtpPacketView& view)
{
    const uint32_t rate = _config.format.GetSampleFrequency();
    if (_hasTargets.load(std::memory_order_acquire)) {
        std::lock_guard lock(_targetsMutex);
        for (ISyncTarget* target : _targets) {
            // Targets get the position before it advances, that is the index of this packet's
            // first frame. They run on the pushing thread with the mutex held, so a slow target
            // holds up the stream.
            target->OnSync(this, static_cast<long>(_position.load(std::memory_order_relaxed)),
                           static_cast<int>(rate));
        }
    }
    // The push starts where the last step of this datagram's handling ended, and its one reading ends
    // the decoding, the push and the step.
    const uint64_t begin = _stepClock != 0 ? _stepClock : hrt::GetClock();
    PushResult result;
    const media::SampleCounter n = _pushDataFromRtpPacket(view, result);
    const uint64_t end = StepClock::Read();
    if (_stepClock != 0) {
        _stepClock = end;
        _stepRead = true;
    }
    // A packet refused before it reached the stretch buffer leaves attempted false and isn't
    // booked as a push.
    if (result.attempted && _stretchBufferMetrics) {
        _stretchBufferMetrics->OnMetricsPushAt(Mks(begin), Mks(end), result.ok,
                                               _stretchBuffer->GetNumElems());
    }
    // A separate load and store are enough because packets are pushed by one thread; the atomic is
    // there for readers on other threads.
    _position.store(_position.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    // The last argument is the audio's length in microseconds: 480 frames at 48000 Hz give 10000.
    // A rate of 0 must not reach the division.
    OnMetricsDecodedAt(Mks(begin), Mks(end),
                       rate == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(n) * 1000000 / rate));
    return n;
}

media::SampleCounter RtpStretchReceiver::_pushDataFromRtpPacket(RtpPacketView& view, PushResult& result)
{
    if (!view.packet || !_stretchBuffer) {
        return 0;
    }
    const RtpHeader* header = GetRtpHeader(*view.packet);
    if (header == nullptr) {
        return 0;
    }
    const unsigned pt = header->PayloadType();
    // The payload type is looked at again here because packets also arrive from the renderer,
    // which writes its own headers.
    if (_compressed) {
        return pt == RtpPtOpus || pt == RtpPtCompressedPcm || _config.payloadType
                   ? _pushCompressed(view, result)
                   : 0;
    }
    // A fixed type names the stream's own PCM, whatever the table says of its number.
    const bool pcmType =
        _config.payloadType || pt == 72 || pt == 74 || pt == RtpPtStreamPcm || (pt >= 84 && pt <= 127);
    if (pcmType && media::IsPcmAudioType(_config.format.GetCodecType())) {
        return _pushPcm(view, result);
    }
    return 0;
}

media::SampleCounter RtpStretchReceiver::_pushCompressed(RtpPacketView& view, PushResult& result)
{
    if (!_decodeBuffer) {
        return 0;
    }
    RtpAudioDepacketizerCompressed depacketizer(view, _config, _decoder);
    const media::SampleCounter n = depacketizer.GetNumOfSamples();
    if (n <= 0) {
        return 0;
    }
    // With a limit of 5760 frames, a packet that claims 65535 is counted and dropped before the
    // decode buffer is resized.
    if (n > _maxPacketFrames) {
        // A forged frame count must neither allocate nor flush the buffer with silence.
        _oversizeDrops.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // The decoder has to yield exactly the announced number of frames. On a shorter result nothing
    // is pushed, since the rest of the buffer would hold old samples.
    if (!_decodeBuffer->SetPcmSampleSize(n, false) ||
        depacketizer.GetFrameFromRtpPacket(*_decodeBuffer, n, 0, 0) != n) {
        return 0;
    }
    // The cast to a const reference selects the PushData overload that takes finished audio rather
    // than a producer.
    result.ok = _stretchBuffer->PushData(static_cast<const media::AudioBuffer&>(*_decodeBuffer));
    result.attempted = true;
    return n;
}

// Avoids an intermediate buffer: the stretch buffer is given a producer that converts samples from
// the datagram right into its store, for whatever range and channel it asks.
media::SampleCounter RtpStretchReceiver::_pushPcm(RtpPacketView& view, PushResult& result)
{
    // Legacy 24-bit payloads are read in wire order, straight into the buffer's store.
    RtpAudioDepacketizerPcm depacketizer(view, _config, false);
    const media::SampleCounter n = depacketizer.GetNumOfSamples();
    if (n <= 0) {
        return 0;
    }
    // Two pointers: small enough for std::function to hold without allocating.
    IRtpAudioDepacketizer* source = &depacketizer;
    // It points at the depacketizer on this stack frame, so it is valid only until PushData
    // returns and must not be kept.
    const Media::StretchBufProducer producer =
        [this, source](float* destination, const media::SampleCounter& count,
                       const media::SampleCounter& offset, dsp::AudioChannelPlacement placement,
                       std::optional<unsigned long> channel) {
            PushToStretchBuffer(*source, destination, placement == dsp::AudioChannelPlacement::Planar, count,
                                offset, channel);
        };
    result.ok = _stretchBuffer->PushData(producer, n);
    result.attempted = true;
    return n;
}

void RtpStretchReceiver::PushToStretchBuffer(IRtpAudioDepacketizer& depacketizer, float* destination,
                                             bool planar, const media::SampleCounter& count,
                                             const media::SampleCounter& offset,
                                             const std::optional<unsigned long>& channel)
{
    if (count <= 0 || destination == nullptr) {
        return;
    }
    const unsigned channels = depacketizer.GetNumOfChannels();
    // The datagram's channel count has to match the stream's; otherwise the frame layout would not
    // fit the destination, and nothing is written.
    if (depacketizer.GetTransportContext().format.GetNumberOfChannels() != channels || channels == 0) {
        return;
    }
    // With a single channel, planar and interleaved samples lie the same way in memory, so mono
    // takes this path too.
    if (!planar || channels == 1) {
        // One pass from the datagram into the store where the reader has it.
        if (depacketizer.GetInterleavedFloats(destination, count, offset) > 0) {
            return;
        }
        // Reached when the direct conversion delivered nothing: the general conversion then writes
        // through a view laid over the same destination.
        const media::AudioBufferPtr& view = planar ? _planarView : _interleavedView;
        if (!view) {
            return;
        }
        // For 480 stereo frames this is 480 * 2 * 4 = 3840 bytes, the whole extent the view may
        // write to.
        const auto bytes =
            static_cast<unsigned long>(static_cast<uint64_t>(count) * channels * sizeof(float));
        if (view->GetBufferPtr()->AttachMemoryToBuffer(destination, bytes, bytes)) {
            depacketizer.GetFrameFromRtpPacket(*view, count, offset, 0);
        }
        // Done even when attaching failed, so that the view never keeps a pointer into memory that
        // belongs to the stretch buffer.
        view->GetBufferPtr()->DetachMemoryFromBuffer();
        return;
    }
    // Planar data of several channels is asked for one channel at a time; without a channel there
    // is no plane to fill.
    if (channel) {
        depacketizer.GetPcmAudioChannel(destination, static_cast<unsigned>(*channel), channels, offset,
                                        count);
    }
}

// ---- Input stream state

void RtpStretchReceiver::_SetInputStreamState(EInputStreamState state) const
{
    // The packet thread and the pull threads may both get here. The exchange returns the old state
    // to each, so a change is reported by the one call that made it and repeats stay silent.
    const uint32_t previous = _state.exchange(state, std::memory_order_acq_rel);
    if (previous == state) {
        return;
    }
    if (_streamRecords) {
        _Log(2, state == Ok ? L"%ls: RTP STREAM OK (%ls)" : L"%ls: RTP STREAM ERROR (%ls)", _name,
             _config.GetTransportDescriptionString());
    }
    // The callback runs under this lock on the thread that noticed the change, which may be an
    // audio pull, so it should be short.
    std::lock_guard lock(_eventMutex);
    if (_eventCallback) {
        _eventCallback(state == Ok ? RtpStretchReceiverEvent::StreamOk
                                   : RtpStretchReceiverEvent::StreamError);
    }
}

// Can only move the state to Error; the way back to Ok goes through _OnInputPacket. Zero for now
// means that the caller has no clock reading at hand.
void RtpStretchReceiver::_CheckInputStreamState(uint64_t now) const
{
    const uint64_t last = _lastPacketTime.load(std::memory_order_acquire);
    if (now == 0) {
        now = hrt::GetClock();
    }
    // Written as a sum because last may be newer than now when a packet arrives meanwhile: with
    // last 2000 and now 1990 the unsigned difference would wrap to a huge silence, while the sum
    // compares correctly.
    if (now >= last + _timeout.load(std::memory_order_relaxed)) {
        _SetInputStreamState(Error);
    }
}

void RtpStretchReceiver::_OnInputPacket()
{
    // Sequentially consistent: the new time is seen by a pull thread before the state it sets.
    _lastPacketTime.store(_stepClock != 0 ? _stepClock : hrt::GetClock(), std::memory_order_seq_cst);
    if (_state.load(std::memory_order_acquire) != Ok) {
        _SetInputStreamState(Ok);
    }
}

// Checks the timeout first, so the answer is current even when nobody pulls. A stream that has had
// no packet since Init is not Ok.
bool RtpStretchReceiver::IsStreamOk() const
{
    _CheckInputStreamState(0);
    return _state.load(std::memory_order_acquire) == Ok;
}

// ---- Pulls

bool RtpStretchReceiver::_doPullData(media::AudioBuffer& buffer, uint64_t& end)
{
    if (!_stretchBuffer) {
        // end keeps the caller's 0 here, which makes _CheckInputStreamState read the clock itself.
        return false;
    }
    const uint64_t begin = hrt::GetClock();
    const bool ok = _stretchBuffer->PullData(buffer);
    // One reading serves both the pull's metrics and, through the reference, the caller's timeout
    // check.
    end = hrt::GetClock();
    _OnPulled(begin, end, ok);
    return ok;
}

bool RtpStretchReceiver::_doPullData(float* destination, const media::SampleCounter& count,
                                     unsigned int channel, uint64_t& end)
{
    // Pulling a single channel needs a buffer of the asynchronous kind; with another kind the
    // destination is left untouched.
    auto* async = dynamic_cast<Media::IAsyncStretchBuffer*>(_stretchBuffer.get());
    if (async == nullptr) {
        return false;
    }
    const uint64_t begin = hrt::GetClock();
    const bool ok = async->PullChannelData(channel, destination, count);
    end = hrt::GetClock();
    _OnPulled(begin, end, ok);
    return ok;
}

void RtpStretchReceiver::_OnPulled(uint64_t begin, uint64_t end, bool ok)
{
    if (_stretchBufferMetrics) {
        _stretchBufferMetrics->OnMetricsPullAt(Mks(begin), Mks(end), ok, _stretchBuffer->GetNumElems());
    }
}

void RtpStretchReceiver::RecvAudio(media::AudioBuffer& buffer)
{
    if (!buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer()) {
        return;
    }
    uint64_t end = 0;
    _doPullData(buffer, end);
    // Pulling also drives the timeout, so a dead stream is noticed as long as somebody asks for
    // audio, even though no packet arrives to trigger a check.
    _CheckInputStreamState(end);
}

void RtpStretchReceiver::RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    if (count <= 0) {
        return;
    }
    uint64_t end = 0;
    const unsigned configured = _config.format.GetNumberOfChannels();
    // The size is tested before the range is formed, since begin() + configured would be invalid
    // for a shorter vector. Arrays beyond the configured count are ignored; a null among the
    // needed ones stops the pull.
    const bool arraysOk = configured != 0 && channels.size() >= configured &&
                          std::none_of(channels.begin(), channels.begin() + configured,
                                       [](const float* p) { return p == nullptr; });
    // The short way is taken only if the buffer was built with the same channel count, because
    // PullChannels gets that many arrays.
    if (arraysOk && _bypass != nullptr && configured == _bypass->GetChannelCount()) {
        if (_stretchBufferMetrics) {
            _stretchBufferMetrics->PrefetchPull();
        }
        // Straight from the store into the caller's arrays.
        const uint64_t begin = hrt::GetClock();
        const bool ok = _bypass->PullChannels(channels.data(), configured, count);
        end = hrt::GetClock();
        _OnPulled(begin, end, ok);
    } else if (arraysOk && _stretchBuffer) {
        // The staging buffer is shared by all calls on this receiver, so pulls of this form must
        // not overlap. Keeping it between calls spares the audio thread an allocation per block.
        if (!_stagingBuffer || _stagingBuffer->GetNumPcmSamples() != count) {
            // Made by the first pull and again only when the caller changes its block size.
            media::AudioFormat format(media::AudioCodecType::PCM32FloatP, _config.format.GetSampleFrequency(),
                                      configured);
            _stagingBuffer = media::AudioBuffer::Allocate(format, count);
        }
        if (_stagingBuffer && _stagingBuffer->GetNumPcmSamples() == count) {
            _doPullData(*_stagingBuffer, end);
            _stagingBuffer->CopyAudioFromBufferToMemory<float>(const_cast<float**>(channels.data()),
                                                               configured);
        }
    }
    // Reached even if nothing was pulled; end is then still 0 and the check takes a fresh reading.
    _CheckInputStreamState(end);
}

void RtpStretchReceiver::RecvAudioChan(float* destination, const media::SampleCounter& count,
                                       unsigned int channel)
{
    if (destination == nullptr || count <= 0) {
        return;
    }
    uint64_t end = 0;
    _doPullData(destination, count, channel, end);
    _CheckInputStreamState(end);
}

// ---- Other operations

double RtpStretchReceiver::GetIoRatio() const
{
    // Without a buffer the ratio is the neutral 1.0.
    return _stretchBuffer ? _stretchBuffer->GetIoRatio() : 1.0;
}

void RtpStretchReceiver::SetIoRatio(const double& ratio)
{
    // The ratio is kept by the buffer and not here, so one set before a buffer exists is lost.
    if (_stretchBuffer) {
        _stretchBuffer->SetIoRatio(ratio);
    }
}

// Resynchronises on request from outside. Unlike a far jump seen by the queue, it leaves the
// decoder, the renderer and the position alone, since the incoming stream itself goes on.
void RtpStretchReceiver::OnSyncError()
{
    OnMetricsStreamReset();
    if (_stretchBuffer) {
        _stretchBuffer->OnSyncError();
    }
}

// The counters run over the receiver's life and are not cleared by Init. Each is read on its own,
// so the three values need not belong to the same instant.
RtpStretchReceiver::DropCounts RtpStretchReceiver::GetDropCounts() const
{
    DropCounts counts;
    counts.shortDatagrams = _shortDrops.load(std::memory_order_relaxed);
    counts.foreignSender = _foreignDrops.load(std::memory_order_relaxed);
    counts.oversizePackets = _oversizeDrops.load(std::memory_order_relaxed);
    return counts;
}

bool RtpStretchReceiver::CollectStatistics(std::wostringstream& out)
{
    // The result is that of the receiver's own metrics; the buffer's parts add text without
    // affecting it, and the buffer metrics are added only with the state log switched on.
    const bool result = RtpAudioReceiverMetrics::CollectStatistics(out);
    if (_stretchBufferMetrics && _stateLogEnabled) {
        _stretchBufferMetrics->CollectStatistics(out);
    }
    if (_stretchBuffer) {
        _stretchBuffer->CollectStatistics(out);
    }
    return result;
}

}  // namespace Network
