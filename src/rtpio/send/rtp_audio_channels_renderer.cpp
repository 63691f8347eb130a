/*
 * Turns channel blocks that arrive at a caller's pace into whole packets that leave at a steady
 * rate. AppendAudioChannel pushes into the stretch buffer; each OnSync tick pulls one packet's
 * worth into the send buffer and passes it to the sender. Init derives both the size of that
 * buffer and the clock's step from the transport's packet length, and starts the clock as its last
 * act. _Deinit clears the sender pointer before it stops the clock, so a tick that begins after
 * that returns without sending.
 */
#include "rtpio/send/rtp_audio_channels_renderer.h"

#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "media/formats/audio_codec_type.h"
#include "rtpio/send/rtp_audio_sender_base.h"
#include "rtpio/stretch/stretch_buffer_factory.h"

#include <exception>
#include <limits>
#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpAudioChannelsRendererSource = "src/rtpio/send/rtp_audio_channels_renderer.cpp";

// A null log counts as statistics off. A free function, because the delegating constructor calls
// it before any member exists.
bool StatisticsOn(IDebugLog* log)
{
    return log != nullptr && log->IsLogEnabled(L"RtpChannelsRenderer");
}

}  // namespace

// Passes log on as a copy: the order in which arguments are evaluated is unspecified, so a move
// could empty it before StatisticsOn reads it.
RtpAudioChannelsRenderer::RtpAudioChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                                                   const ComponentInfo& info, IRtpAudioSender* sender,
                                                   std::shared_ptr<IDebugLog> log)
    : RtpAudioChannelsRenderer(
          registry, labels, info, sender, log,
          RtpFactory::CreateSyncManager(ComponentInfo{info.name + L".SyncMan"}, StatisticsOn(log.get())))
{}

RtpAudioChannelsRenderer::RtpAudioChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                                                   const ComponentInfo& info, IRtpAudioSender* sender,
                                                   std::shared_ptr<IDebugLog> log,
                                                   std::unique_ptr<ISyncManager> syncManager)
    : _name(info.name), _sender(sender), _log(std::move(log)), _registry(&registry), _labels(labels),
      _syncManager(std::move(syncManager))
{
    // Read through _log, since the log parameter has been moved from. The flags are taken once, so
    // a log stream enabled later goes unnoticed by this renderer.
    _logEnabled = IsSenderLogEnabled(_log.get(), _name, L".Log");
    _stateLogEnabled = IsSenderLogEnabled(_log.get(), _name, L".State");
    _traceLogEnabled = IsSenderLogEnabled(_log.get(), _name, L".Trace");
}

RtpAudioChannelsRenderer::~RtpAudioChannelsRenderer()
{
    // The clock must be stopped and gone before the stretch buffer, which OnSync pulls from.
    _Deinit();
    _syncManager.reset();
    _stretchBuffer.reset();
}

// At 48000 Hz, 48 frames give perMs 48 and 96 / 48 = 2, so (2000, 2): 1000 ticks a second. 6
// frames fail the test, as 12 is no multiple of 48, and give (48000, 6): 8000 ticks a second.
std::optional<std::pair<int, int>> RtpAudioChannelsRenderer::ClockFor(uint32_t rate, uint64_t packetFrames)
{
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int>::max());
    // Half the int range for packetFrames, because it is doubled below and the result must still
    // fit an int.
    if (rate == 0 || packetFrames == 0 || rate > kMax || packetFrames > kMax / 2) {
        return std::nullopt;
    }
    // Twice the packet length in ms over a 2000-Hz base; only exact where the rate is whole kHz and the
    // packet a whole number of half-milliseconds (at 44.1 kHz the integer form would tick 3.7% fast).
    const uint32_t perMs = rate / 1000;
    // The order of the tests matters: a rate below 1000 makes perMs 0, and the first test fails
    // for it, so the remainder by perMs is never taken with 0.
    if (rate % 1000 == 0 && (2 * packetFrames) % perMs == 0) {
        return std::make_pair(2000, static_cast<int>(2 * packetFrames / perMs));
    }
    // One step per sample frame, exact for whatever rate is left: 441 frames at 44100 Hz give 100
    // ticks a second.
    return std::make_pair(static_cast<int>(rate), static_cast<int>(packetFrames));
}

ErrInfo RtpAudioChannelsRenderer::Init(const RtpAudioSenderInfo& info)
{
    ErrInfo err("Init", kRtpAudioChannelsRendererSource, __LINE__);
    // A running clock would tick into the buffers replaced below.
    _syncManager->Stop();

    const std::optional<uint64_t> packetFrames = info.CalculatePacketSizeSamples();
    if (!packetFrames || *packetFrames == 0) {
        return err.StrError(wstring_format(L"%ls: Init: the transport gives no packet size: %ls", _name,
                                           info.GetTransportDescriptionString()));
    }
    const uint32_t rate = info.format.GetSampleFrequency();
    const auto clock = ClockFor(rate, *packetFrames);
    if (!clock) {
        return err.StrError(wstring_format(L"%ls: Init: no packet clock for %llu samples at %u Hz", _name,
                                           static_cast<unsigned long long>(*packetFrames), rate));
    }
    // A false ErrInfo means failure. Leaving here keeps the clock stopped and the former _info in
    // place.
    err = InitStretchBuffer(info);
    if (!err) {
        return err;
    }
    _info = info;

    // Works on a clone because the caller's format must keep describing the stream's codec. The
    // send buffer holds planar float instead, so the codec's own parameters are dropped.
    auto format = info.format.Clone();
    format->SetCodecType(media::AudioCodecType::PCM32FloatP);
    format->SetCodecSpecificPars(nullptr);
    // Holds exactly one packet, so the buffer's size alone tells PullData how much to deliver per
    // tick.
    _sendBuffer = media::AudioBuffer::Allocate(format, static_cast<media::SampleCounter>(*packetFrames));
    if (!_sendBuffer) {
        return err.StrError(wstring_format(L"%ls: Init: can't allocate the send buffer", _name));
    }

    _syncManager->SetSyncType(ISyncManager::Internal);
    _syncManager->AddTarget(this);
    // ClockFor's pair is (frequency, step), here in the same order; the log line below prints it
    // the other way round.
    _syncManager->SetSyncFreq(clock->first, clock->second);
    if (_logEnabled && _log) {
        _log->LogRecord(wstring_format(L"%ls: Init: %llu samples per packet, clock %d/%d", _name,
                                       static_cast<unsigned long long>(*packetFrames), clock->second,
                                       clock->first),
                        2);
    }
    // Nothing may be set up after this call, since ticks can arrive on the clock's thread from
    // here on.
    return _syncManager->Start();
}

// Builds the new buffer in a local and stores it only on success, so a failure leaves the previous
// one in place. Standard exceptions from the factory become an ErrInfo.
ErrInfo RtpAudioChannelsRenderer::InitStretchBuffer(const RtpAudioSenderInfo& info)
{
    ErrInfo err("InitStretchBuffer", kRtpAudioChannelsRendererSource, __LINE__);
    // Copies only the context part of the sender's settings; the local addresses and sockets are
    // cut off. Being a copy, it can be renamed without touching info.
    StretchBufferContext context = info;
    context.name = _name + L".StretchBuffer";
    context.logEnabled = _logEnabled;
    context.stateLogEnabled = _stateLogEnabled;
    context.traceLogEnabled = _traceLogEnabled;
    std::shared_ptr<Media::IAsyncStretchBuffer> buffer;
    try {
        buffer = Media::StretchBufferFactory::CreateAndInitAsyncStretchBuffer(*_registry, context);
    } catch (const std::exception& error) {
        return err.StrError(wstring_format(L"%ls: Init: can't create the stretch buffer: %ls", _name,
                                           text::UTF8_UTF16(error.what())));
    }
    if (!buffer) {
        return err.StrError(wstring_format(L"%ls: Init: can't create the stretch buffer", _name));
    }
    _stretchBuffer = std::move(buffer);
    // The callback holds the log weakly, so a stretch buffer that outlives its owner doesn't keep
    // the log alive.
    std::weak_ptr<IDebugLog> log = _log;
    _stretchBuffer->SetBufferLogCallback([log](const std::wstring& text) {
        if (auto target = log.lock()) {
            target->LogRecord(std::wstring_view(text), 0);
        }
    });
    return err;
}

void RtpAudioChannelsRenderer::AppendAudioChannel(const float* samples, const media::SampleCounter& count,
                                                  unsigned int channel)
{
    if (count <= 0 || samples == nullptr || !_stretchBuffer) {
        return;
    }
    _stretchBuffer->PushChannelData(channel, samples, count);
}

void RtpAudioChannelsRenderer::OnSync(ISyncSource*, long, int)
{
    // Loaded once into a local, so a Deinit between the check and the call can't turn the pointer
    // null midway.
    IRtpAudioSender* sender = _sender.load(std::memory_order_acquire);
    if (sender == nullptr || !_sendBuffer || !_stretchBuffer) {
        return;
    }
    // A pull that comes up short leaves silence: the packet still goes, keeping the stream continuous.
    _stretchBuffer->PullData(*_sendBuffer);
    // Must be the whole-buffer SendAudio: SendAudioChan would feed the samples back into this
    // renderer.
    sender->SendAudio(*_sendBuffer);
}

void RtpAudioChannelsRenderer::Deinit()
{
    _Deinit();
}

void RtpAudioChannelsRenderer::_Deinit()
{
    _sender.store(nullptr, std::memory_order_release);
    if (_syncManager) {
        _syncManager->Stop();
        _syncManager->DelTarget(this);
    }
    _sendBuffer.reset();
}

bool RtpAudioChannelsRenderer::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    // Answers false once Deinit has cleared the sender. With the state log on, the result also
    // depends on the stretch buffer.
    IRtpAudioSender* sender = _sender.load(std::memory_order_acquire);
    if (sender == nullptr || !sender->CollectStatistics(out)) {
        return false;
    }
    if (_stateLogEnabled) {
        return _stretchBuffer && _stretchBuffer->CollectStatistics(out);
    }
    return true;
}

}  // namespace Network
