/*
 * Resamples audio by an adjustable ratio and hands the result to an inner RTP sender made for the
 * requested format. Both SendAudio forms bring their block to interleaved 32-bit float and meet in
 * the pointer form of _sendAudioInterleave, which applies the latest ratio, runs the resampler
 * until the block is used up and passes on each piece of output. Init builds the inner sender and
 * the buffers, and until it succeeds _workingFormat is empty and blocks are dropped. SetIoRatio
 * merely stores a value, which the next block picks up. The timing statistics are shared with
 * CollectStatistics under _statMutex.
 */
#include "rtpio/send/rtp_soxr_stretch_sender.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/send/rtp_audio_sender_base.h"

#include <cmath>
#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpSoxrStretchSenderSource = "src/rtpio/send/rtp_soxr_stretch_sender.cpp";
// The resampler glides to a new ratio over this many frames.
constexpr unsigned long kRtpSoxrStretchSenderRatioTransitionFrames = 32;
// The largest conversion buffer of an RTP frame the sender sets memory aside for (the longest frame is the
// transport's packet limit): a setting beyond them is a mistake, refused rather than left to fail allocating.
constexpr uint64_t kMaxFrameBytes = uint64_t{256} << 20;

// Why the RTP frame of the settings can not be sent; empty when it can.
std::wstring FrameLengthFault(const RtpAudioSenderInfo& info)
{
    const uint64_t frames = info.GetFrameLengthSamples().value_or(0);
    const uint64_t channels = info.format.GetNumberOfChannels();
    // The frame length is read without a test, so Init must first have refused a missing one.
    if (*info.frameLengthMs > RtpTransportContext::kMaxPacketSeconds * 1000) {
        return wstring_format(L"Init: an RTP frame of %u ms is longer than %llu s", *info.frameLengthMs,
                              static_cast<unsigned long long>(RtpTransportContext::kMaxPacketSeconds));
    }
    // Dividing the limit instead of multiplying the frames keeps the check from overflowing. For
    // two channels the limit is 268435456 / 4 / 2 = 33554432 frames.
    if (frames > kMaxFrameBytes / sizeof(float) / channels) {
        return wstring_format(L"Init: an RTP frame of %llu frames of %llu channels needs more than %llu MiB",
                              static_cast<unsigned long long>(frames),
                              static_cast<unsigned long long>(channels),
                              static_cast<unsigned long long>(kMaxFrameBytes >> 20));
    }
    return {};
}

std::shared_ptr<IDebugLog> SoxrSenderLog()
{
    Environment environment;
    return environment->DebugLog();
}

// Raw clock ticks, not microseconds; the statistics turn them into microseconds with the scale
// given to them in the constructor.
long Now()
{
    return static_cast<long>(hrt::GetClock());
}

}  // namespace

// Makes the default resampler and leaves the rest to the other constructor, which accepts a
// resampler from its caller.
RtpSoxrStretchSender::RtpSoxrStretchSender(metrics::Registry& registry, const metrics::Labels& labels,
                                           const ComponentInfo& info, INetManager& netManager)
    : RtpSoxrStretchSender(registry, labels, info, netManager, dsp::CreateAudioResamplerDirect(0ul))
{}

RtpSoxrStretchSender::RtpSoxrStretchSender(metrics::Registry& registry, const metrics::Labels& labels,
                                           const ComponentInfo& info, INetManager& netManager,
                                           std::unique_ptr<dsp::IAudioResamplerDirect> resampler)
    : _registry(&registry), _netManager(&netManager), _name(info.name + L".Sender"), _log(SoxrSenderLog()),
      _resampler(std::move(resampler)), _totalStat(L"Total (mks)"), _soxrStat(L"Soxr (mks)"),
      _metrics(registry, labels)
{
    // The three switches are read once, here, so a later change of the log settings does not reach
    // an existing sender.
    _logEnabled = IsSenderLogEnabled(_log.get(), _name, L".Log");
    _stateLogEnabled = IsSenderLogEnabled(_log.get(), _name, L".State");
    _traceLogEnabled = IsSenderLogEnabled(_log.get(), _name, L".Trace");
    // Microseconds per clock tick: at a frequency of 1000000000 the scale is 0.001, and 5000 ticks
    // count as 5.
    const double scale = 1000000.0 / static_cast<double>(hrt::GetClockFreq());
    _totalStat.Init(1, scale);
    _soxrStat.Init(1, scale);
}

RtpSoxrStretchSender::~RtpSoxrStretchSender()
{
    Deinit();
}

std::unique_ptr<IRtpAudioSender> RtpSoxrStretchSender::_createInnerSender(const metrics::Labels& labels,
                                                                          const media::AudioFormat& format)
{
    return RtpIoFactory::CreateRtpAudioSender(*_registry, labels, format, ComponentInfo{_name}, *_netManager);
}

// Checks the settings first, so a refused format or frame length leaves the running configuration
// alone. From Deinit on the old one is gone. The new parts are kept in locals and moved into the
// members at the very end, so a failure on the way leaves a sender that drops its blocks.
ErrInfo RtpSoxrStretchSender::Init(const RtpAudioSenderInfo& info)
{
    ErrInfo err("Init", kRtpSoxrStretchSenderSource, __LINE__);
    if (!info.format.IsValidAudioFormat()) {
        return err.StrError(L"Invalid audio format");
    }
    if (!info.frameLengthMs || *info.frameLengthMs == 0) {
        return err.StrError(L"Init: RTP frame length is required");
    }
    if (std::wstring fault = FrameLengthFault(info); !fault.empty()) {
        return err.StrError(std::move(fault));
    }
    // A new configuration starts from nothing: no send may reach a half-made state.
    Deinit();

    // The form the resampler works in: the stream's rate and channels as interleaved float,
    // without the parameters of the original codec.
    auto working = info.format.Clone();
    working->SetCodecType(media::AudioCodecType::PCM32Float);
    working->SetCodecSpecificPars(nullptr);
    // Room for one RTP frame: 10 ms at 48 kHz is 480 frames.
    const auto frames = static_cast<media::SampleCounter>(info.GetFrameLengthSamples().value_or(0));
    auto conversion = media::AudioBuffer::Allocate(working, frames);
    // Without it every send of more than one channel would be dropped without a word.
    if (!conversion) {
        return err.StrError(
            wstring_format(L"Init: can't allocate the conversion buffer for an RTP frame of %lld frames",
                           static_cast<long long>(frames)));
    }

    const metrics::Labels labels{metrics::MakeLabelDeviceId(info.name)};
    auto inner = _createInnerSender(labels, info.format);
    if (!inner) {
        return err.StrError(L"Can't create AudioSender - invalid audio format specified");
    }
    // The inner sender gets the caller's settings unchanged. The requested codec is therefore its
    // concern, while this class hands it float audio.
    ErrInfo innerErr = inner->Init(info);
    if (!innerErr) {
        return innerErr;
    }
    if (!_resampler || !_resampler->Start(1.1, 1.0, working->GetNumberOfChannels(), true, 0)) {
        // The inner sender is already set up at this point but not yet a member, so Deinit would
        // not reach it and it is shut down here.
        inner->Deinit();
        return err.StrError(L"Init: resampler could not start");
    }
    // Reserved now, so that filling in the channel pointers for a block does not allocate on the
    // send path.
    _arrays.reserve(working->GetNumberOfChannels());
    // Both SendAudio forms test this member to see whether the sender is ready.
    _workingFormat = std::move(working);
    _conversion = std::move(conversion);
    _inner = std::move(inner);
    return err;
}

// May be called again or before any Init, as each part is tested or simply reset. The inner sender
// stops before the buffers are freed. The resampler is cleared but kept, because Init starts the
// same object again.
void RtpSoxrStretchSender::Deinit()
{
    if (_inner) {
        _inner->Deinit();
        _inner.reset();
    }
    if (_resampler) {
        _resampler->Clear();
    }
    _workingFormat.reset();
    _output.reset();
    _conversion.reset();
}

void RtpSoxrStretchSender::SetIoRatio(double ratio, unsigned int)
{
    // Takes effect with the next block. The value is not checked here but where it is applied, and
    // the second argument is ignored: the glide is a fixed number of frames.
    _requestedIoRatio.store(ratio);
}

void RtpSoxrStretchSender::SendAudio(const media::AudioBuffer& buffer)
{
    if (!_workingFormat || !buffer.IsValidAudioBuffer() ||
        buffer.GetNumChannels() != _workingFormat->GetNumberOfChannels()) {
        return;
    }
    const long t0 = _stateLogEnabled ? Now() : 0;
    _sendAudioInterleave(buffer);
    if (_stateLogEnabled) {
        std::lock_guard lock(_statMutex);
        // The total covers conversion, resampling and the inner sender's work, while _soxrStat
        // covers the resampler's Process alone.
        _totalStat.AddStep(t0, Now());
    }
}

void RtpSoxrStretchSender::SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    // Arrays other than one per channel would be read past their end or leave channels unsent.
    if (!_workingFormat || count <= 0 || channels.size() != _workingFormat->GetNumberOfChannels()) {
        return;
    }
    const long t0 = _stateLogEnabled ? Now() : 0;
    // With one channel, separate and interleaved samples are laid out alike, so the array is used
    // in place without a copy.
    if (channels.size() == 1) {
        _sendAudioInterleave(channels[0], count);
    } else if (_conversion) {
        _arrays.assign(channels.begin(), channels.end());
        // Interleaves the channel arrays into _conversion. What goes on is the number of frames
        // the copy reports, not the number asked for, so stale samples behind them are not sent.
        const media::SampleCounter copied = _conversion->CopyAudioFromMemoryToBuffer(
            _arrays.data(), 32, true, count, static_cast<unsigned int>(channels.size()));
        _sendAudioInterleave(reinterpret_cast<const float*>(_conversion->GetMemoryPtr()), copied);
    }
    if (_stateLogEnabled) {
        std::lock_guard lock(_statMutex);
        _totalStat.AddStep(t0, Now());
    }
}

void RtpSoxrStretchSender::_sendAudioInterleave(const media::AudioBuffer& block)
{
    if (!_workingFormat || !block.IsValidAudioBuffer() ||
        block.GetNumChannels() != _workingFormat->GetNumberOfChannels()) {
        return;
    }
    const media::AudioCodecType type = block.GetAudioCodecType();
    // These two layouts are already what the resampler reads, so the block is passed on without a
    // copy. Any other goes through _conversion first.
    if (type == media::AudioCodecType::PCM32Float ||
        (type == media::AudioCodecType::PCM32FloatP && block.GetNumChannels() == 1)) {
        _sendAudioInterleave(reinterpret_cast<const float*>(block.GetMemoryPtr()), block.GetNumPcmSamples());
        return;
    }
    if (!_conversion) {
        _conversion = media::AudioBuffer::Allocate(_workingFormat);
        if (!_conversion) {
            return;
        }
    }
    const media::SampleCounter frames = block.GetNumPcmSamples();
    // The buffer is set to this block's length before the copy, since blocks need not be as long
    // as the RTP frame it was allocated for.
    if (!_conversion->SetPcmSampleSize(frames, false)) {
        return;
    }
    const media::SampleCounter copied = _conversion->CopyAudio(block, 0, 0, frames);
    _sendAudioInterleave(reinterpret_cast<const float*>(_conversion->GetMemoryPtr()), copied);
}

// Input is interleaved and frames counts samples per channel, so the array must hold frames times
// channels floats.
void RtpSoxrStretchSender::_sendAudioInterleave(const float* in, const media::SampleCounter& frames)
{
    if (!_inner || !_resampler || in == nullptr || frames <= 0) {
        return;
    }
    const double ratio = _requestedIoRatio.load();
    // A ratio that is not a positive number would fill the stream with garbage: the last good one stays.
    if (std::isfinite(ratio) && ratio > 0.0 && ratio != _appliedIoRatio) {
        _appliedIoRatio = ratio;
        _resampler->SetIoRatio(ratio, kRtpSoxrStretchSenderRatioTransitionFrames);
    }
    _metrics.OnMetricsIoRatioChanged(_appliedIoRatio);

    // Twice the input for one pass: 480 frames in give room for 960 out. If the resampler stops
    // with input left over, the loop calls it again with the rest.
    const media::SampleCounter capacity = frames * 2;
    if (!_output) {
        _output = media::AudioBuffer::Allocate(_workingFormat, capacity);
        if (!_output) {
            return;
        }
    }
    if (_output->GetNumPcmSamples() < capacity && !_output->SetPcmSampleSize(capacity, false)) {
        return;
    }
    const unsigned long channels = _workingFormat->GetNumberOfChannels();
    media::SampleCounter remaining = frames;
    while (remaining > 0) {
        const long t0 = _stateLogEnabled ? Now() : 0;
        unsigned long used = 0;
        unsigned long made = 0;
        // Back to full capacity on each pass, because the previous pass cut the buffer down to the
        // frames it had made.
        if (!_output->SetPcmSampleSize(capacity, false)) {
            return;
        }
        const bool done = _resampler->Process(in, static_cast<unsigned long>(remaining), &used,
                                              reinterpret_cast<float*>(_output->GetMemoryPtr()),
                                              static_cast<unsigned long>(capacity), &made);
        if (_stateLogEnabled) {
            std::lock_guard lock(_statMutex);
            _soxrStat.AddStep(t0, Now());
        }
        // Cut to the frames really made, so the inner sender does not send the unused end of the
        // buffer. The same buffer is filled again on the next pass, so the inner sender has to be
        // finished with the samples when SendAudio returns.
        if (made > 0 && _output->SetPcmSampleSize(static_cast<media::SampleCounter>(made), false)) {
            _inner->SendAudio(*_output);
        }
        // Keeps a count larger than what was offered from making remaining negative or moving the
        // pointer past the input.
        if (used > static_cast<unsigned long>(remaining)) {
            used = static_cast<unsigned long>(remaining);
        }
        remaining -= static_cast<media::SampleCounter>(used);
        in += used * channels;
        // A resampler that neither reads nor writes would spin here for ever.
        if (done || (used == 0 && made == 0)) {
            break;
        }
    }
}

bool RtpSoxrStretchSender::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    DurStatData total;
    DurStatData soxr;
    bool handled = false;
    {
        // The figures are copied under the lock that the send path takes to add its steps; the
        // text for them is written after it is released, so formatting does not hold up a send.
        std::lock_guard lock(_statMutex);
        total = _totalStat.GetStatData(true);
        soxr = _soxrStat.GetStatData(true);
        handled = _metrics.CollectStatistics(out);
    }
    // The metrics decide whether there is a report. If they decline, neither the timings nor the
    // inner sender's statistics are written.
    if (handled) {
        const std::wstring separator = _log ? _log->lineBreak : std::wstring(L"\n");
        out << L"STATISTICS: " << _name << L".State: [SoxrStretchSender]: " << separator << total << separator
            << soxr;
        if (_inner) {
            _inner->CollectStatistics(out);
        }
    }
    return handled;
}

}  // namespace Network
