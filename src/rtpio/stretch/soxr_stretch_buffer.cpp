// src/rtpio/stretch/soxr_stretch_buffer.cpp
#include "rtpio/stretch/soxr_stretch_buffer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "dsp/convert/block_copy.h"
#include "media/formats/audio_codec_type.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_pull.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_push.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Media {
namespace {

// Holds interleaved float audio in a ring between a pushing and a pulling side and keeps its fill
// near a target by steering the ratio of a resampler. Init corrects the settings, sizes the ring
// and sets _initialized, without which pushes and pulls are refused. The PushData and PullData
// overloads convert the caller's layout where needed, count frames and time the work around
// PushDataInternal and PullDataInternal. The state goes from Warming to Ready once the target fill
// is reached, and only then is a ratio computed from the fill. Ring positions and sizes count
// floats, while _targetFill and the traffic counters count frames.
constexpr std::uint64_t kRateFilterSlots = 100;
// The ramp of every ratio change the control computes, in output frames.
constexpr unsigned long kControlRamp = 32;
const wchar_t kBadParameter[] = L": Bad init parameter: ";

// Differs, counting a NaN on either side as a difference.
bool RatioChanged(double a, double b)
{
    return !(a == b);
}

}  // namespace

std::wstring SoxrStretchBuffer::WorkingStateToStr(EWorkingState state)
{
    switch (state) {
    case EWorkingState::Warming:
        return L"Warming";
    case EWorkingState::Ready:
        return L"Ready";
    case EWorkingState::Error:
        return L"Error";
    }
    return std::wstring();
}

std::shared_ptr<SoxrStretchBuffer> SoxrStretchBuffer::Create(metrics::Registry& registry,
                                                             const metrics::Labels& labels, std::wstring name,
                                                             const Network::StretchBufferContext& context)
{
    std::shared_ptr<SoxrStretchBuffer> buffer;
    if (context.resampleOnPull) {
        buffer = std::make_shared<SoxrStretchBufferOnPull>(registry, labels, std::move(name));
    } else {
        buffer = std::make_shared<SoxrStretchBufferOnPush>(registry, labels, std::move(name));
    }
    // A failure has logged itself when the result goes; the buffer then refuses every push and pull.
    buffer->Init(context);
    return buffer;
}

SoxrStretchBuffer::SoxrStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                                     std::wstring name)
    : _name(std::move(name)), _prefix(_name + L".Soxr"), _debugLog(Environment()->DebugLog()),
      _labels(labels), _registry(registry)
{}

SoxrStretchBuffer::~SoxrStretchBuffer() = default;

void SoxrStretchBuffer::_Log(int level, std::wstring text) const
{
    if (_debugLog) {
        _debugLog->LogRecord(std::move(text), level);
    }
}

// Never rejects settings: a value that fails its test is replaced in a copy or just reported,
// logged at once, and named in one closing log line. The tests read the caller's context, except
// where one corrected value limits another.
Network::StretchBufferSoxrContext
SoxrStretchBuffer::ValidateInfo(const Network::StretchBufferSoxrContext& context) const
{
    Network::StretchBufferSoxrContext result = context;
    std::vector<std::wstring> attention;
    const auto bad = [&](const wchar_t* sentence, const wchar_t* name) {
        _Log(0, _prefix + kBadParameter + sentence);
        attention.emplace_back(name);
    };
    const unsigned rate = context.format.GetSampleFrequency();
    if (rate == 0) {
        result.format.SetSampleFrequency(16000);
        bad(L"Stretch buffer frequency is changed from 0 to 16000", L"frequency");
    } else if (rate % 1000 != 0) {
        _Log(0, _prefix + L": Frequency is not a multiplier of 1000.");
        attention.emplace_back(L"frequency");
    }
    if (context.format.GetNumberOfChannels() == 0) {
        result.format.SetNumberOfChannels(1);
        bad(L"Stretch buffer channels amount is changed from 0 to 1.", L"channels amount");
    }
    // A maximum of at least 10 keeps delayMax - 5 at 5 or more, so the unsigned subtraction below
    // cannot wrap and the range for the target is never empty.
    if (static_cast<std::uint32_t>(context.delayMax) <= 9) {
        result.delayMax = 20;
        bad(L"Stretch buffer size changed to 20 ms.", L"buffer size");
    }
    const auto delay = static_cast<std::uint32_t>(context.delay);
    // Read from result, so a corrected maximum already limits the target: a delayMax of 8 becomes
    // 20, and a delay of 30 is then cut to 15.
    const auto delayMax = static_cast<std::uint32_t>(result.delayMax);
    if (delay < 5 || delay > delayMax - 5) {
        result.delay = delay < 5 ? 5 : static_cast<std::int32_t>(delayMax - 5);
        bad(L"Stretch buffer target size changed.", L"buffer target");
    }
    if (context.initialIoRatio > 2.0 || context.initialIoRatio < 0.1) {
        result.initialIoRatio = 1.0;
        bad(L"Initial io ratio is changed to 1.", L"initial io ratio");
    }
    if (context.realIoRatioUpdatePeriod == 0) {
        result.realIoRatioUpdatePeriod = 500;
        bad(L"Real io ratio update period is changed to 500.", L"real io ratio update period");
    }
    if (context.maxIoRatioChangePercent < 0.1) {
        result.maxIoRatioChangePercent = 5.0;
        bad(L"Max io ratio change is changed to 5%.", L"max io ratio change");
    }
    if (!attention.empty()) {
        std::wstring text = _prefix + L": Your attention is needed to the following parameters: ";
        for (size_t i = 0; i < attention.size(); ++i) {
            text += (i ? L", " : L"") + attention[i];
        }
        _Log(0, text + L".");
    }
    return result;
}

std::unique_ptr<dsp::IAudioResamplerDirect> SoxrStretchBuffer::MakeResampler(dsp::AudioResamplerType type)
{
    return dsp::CreateAudioResamplerDirect(type);
}

// Succeeds once. A failed attempt leaves _initialized false, so pushes and pulls go on being
// refused and Init may be called again; after a success a further call returns an error and
// changes nothing.
ErrInfo SoxrStretchBuffer::Init(const Network::StretchBufferContext& context)
{
    ErrInfo err("Init", __FILE__, __LINE__);
    std::lock_guard lock(_mutex);
    if (_initialized.load()) {
        return err.StrError(L"SoxrStretchBuffer is already Initialized");
    }
    _logOn = context.logEnabled;
    _stateOn = context.stateLogEnabled;
    _traceOn = context.traceLogEnabled;
    if (_logOn) {
        _Log(5, _prefix + L": Soxr StretchBuffer created.");
    }
    _config = ValidateInfo(Network::StretchBufferSoxrContext(context));
    _rate = _config.format.GetSampleFrequency();
    _channels = _config.format.GetNumberOfChannels();
    const auto rate = static_cast<std::uint32_t>(_rate);
    const auto channels = static_cast<std::uint32_t>(_channels);

    _initialIoRatio = _config.initialIoRatio;
    _ioRatio.store(_initialIoRatio);
    _ratioRamp = _rate * _config.ratioRampMs / 1000;

    // Multiplying before dividing keeps the fraction of rates that are no multiple of 1000. With
    // 48000 Hz, 200 ms and two channels the ring gets 9600 frames, that is 19200 floats.
    const std::uint32_t ringFrames = rate * static_cast<std::uint32_t>(_config.delayMax) / 1000;
    const std::uint64_t ringFloats = static_cast<std::uint32_t>(ringFrames * channels);
    if (ringFloats > _ring.size()) {
        // Nothing is held before the first successful Init, so growing only extends.
        _ring.resize(ringFloats, 0.0f);
    }

    _pushConversion = media::AudioBuffer::Allocate(_config.format, media::SampleCounter(ringFrames));
    if (!_pushConversion) {
        return err.StrError(L"Wrong setup parameters for Soxr buffer");
    }
    // Only the size matters here: pulls use this memory for interleaved floats, and planar 32-bit
    // floats take the same number of bytes for the same frames and channels.
    media::AudioFormat planar = _config.format;
    planar.SetCodecType(media::AudioCodecType::PCM32FloatP);
    _pullConversion = media::AudioBuffer::Allocate(planar, media::SampleCounter(ringFrames));
    if (!_pullConversion) {
        return err.StrError(L"Wrong setup parameters for Soxr buffer");
    }

    _targetFill = rate * static_cast<std::uint32_t>(_config.delay) / 1000;

    _resampler = MakeResampler(_config.resamplerType);
    if (_resampler && !_resampler->Start(1.1, 1.0, _channels, true, 0)) {
        _Log(0, L"Cannot initialize " + _prefix);
        return err.StrError(L"Error upon creating SoxrStretchBuffer: ");
    }

    _SetState(EWorkingState::Warming);
    // Must exist before _initialized is set, because a push or pull that sees the flag uses
    // _metrics without a null test.
    _metrics = std::make_unique<Network::RtpSoxrStretchBufferMetrics>(_registry, _labels, _config, this);
    _initialized.store(true);
    _ResetCounters();

    if (_config.rateMeterEnabled) {
        _rateMeter = std::make_unique<RateMeter>();
        _rateMeter->refill = _initialIoRatio;
        _rateMeter->meter.Init(_rate, _rate * 1000, _rate / 10);
        _rateMeter->rates.Resize(kRateFilterSlots);
        // Gives the median that HandleIoRatio takes a starting value, the configured ratio, before
        // any rate has been measured. Reinit restores the same state from refill.
        _rateMeter->rates.Fill(_rateMeter->refill);
    }
    _bufferMeter.Init(_rate);
    if (_logOn) {
        _Log(5, _prefix + L": Soxr StretchBuffer init OK.");
    }
    return err;
}

void SoxrStretchBuffer::_ResetCounters()
{
    // Sequentially consistent stores: the other thread sees both zeros before anything that follows.
    _pushedFrames.store(0, std::memory_order_seq_cst);
    _pulledFrames.store(0, std::memory_order_seq_cst);
}

// Starts the control over without emptying the ring: the ratio, counters and meters are reset, and
// the ring keeps at most the target fill. No lock is taken although the ring's read position
// moves, so the caller must already keep pushes and pulls off the ring.
ErrInfo SoxrStretchBuffer::Reinit()
{
    if (RatioChanged(_ioRatio.load(std::memory_order_relaxed), _initialIoRatio)) {
        _ioRatio.store(_initialIoRatio, std::memory_order_relaxed);
        if (_resampler) {
            _resampler->SetIoRatio(_initialIoRatio, _ratioRamp);
        }
    }
    _SetState(EWorkingState::Warming);
    _ResetCounters();
    if (_rateMeter) {
        _rateMeter->meter.Clear();
        _rateMeter->rates.Fill(_rateMeter->refill);
    }
    _bufferMeter.Reset();

    const std::uint64_t keep = static_cast<std::uint32_t>(_channels * _targetFill);
    const std::uint64_t stored = _RingStored();
    if (stored > keep) {
        // The surplus is dropped from the read end, so the newest audio stays. With a target of
        // 2880 stereo frames keep is 5760; 7000 stored floats lose the oldest 1240.
        const std::uint64_t drop = stored - keep;
        _readPos += drop;
        if (_readPos >= _ring.size()) {
            _readPos -= _ring.size();
        }
        _stored.store(keep, std::memory_order_relaxed);
    }
    if (_metrics) {
        if (_traceOn) {
            _metrics->OnMetricsIoRatioChanged(_ioRatio.load(std::memory_order_relaxed));
        }
        _metrics->OnMetricsBufferSizeChanged(_rate ? 1000.0 * _bufferMeter.GetMedian() / double(_rate) : 0.0);
    }
    if (_logOn) {
        _Log(0, _prefix + L": Reinited");
    }
    return ErrInfo("Reinit", __FILE__, __LINE__);
}

// Computes the resampler ratio from two corrections, at most once per second of metered frames.
// The fill part spreads the surplus over 60 seconds: a median of 960 frames above target at 48000
// Hz is 20 ms and gives 1 + 960 / 2880000 = 1.000333, so slightly more input than output is used
// until the surplus is gone. The median of the measured rates then scales this. _metrics is used
// unchecked, so Init must have succeeded.
void SoxrStretchBuffer::HandleIoRatio(unsigned int frames)
{
    if (GetWorkingState() != EWorkingState::Ready) {
        return;
    }
    // Signed on both sides before subtracting: a fill of 400 against a target of 960 has to be
    // -560, not a huge unsigned number.
    const auto deviation =
        static_cast<std::int32_t>(_RingStored() / _channels) - static_cast<std::int32_t>(_targetFill);
    _bufferMeter.AddDeviation(deviation, frames);
    // Seconds are counted in frames rather than by a clock: at 48000 Hz a total of 47520 is still
    // second 0 and 48000 is second 1. Calls within the same second only feed the meter.
    const std::uint64_t second = _bufferMeter.GetFrameTotal() / _rate;
    if (second == _lastRatioUpdateSecond) {
        return;
    }
    _lastRatioUpdateSecond = second;

    const double rate = static_cast<double>(_rate);
    const double median = _bufferMeter.GetMedian();
    const double average = _bufferMeter.GetAverage();
    const double bufferMs = 1000.0 * median / rate;
    // Within one millisecond of the target the fill asks for no correction, so small swings do not
    // keep moving the ratio.
    const double rB = (bufferMs < -1.0 || bufferMs > 1.0) ? 1.0 + median / (60.0 * rate) : 1.0;
    const double rFix = _rateMeter ? _rateMeter->rates.GetMedian() : 1.0;
    const double ratio = rB * rFix;
    if (RatioChanged(ratio, _ioRatio.load(std::memory_order_relaxed))) {
        _ioRatio.store(ratio, std::memory_order_relaxed);
        if (_resampler) {
            _resampler->SetIoRatio(ratio, kControlRamp);
        }
    }
    if (_traceOn) {
        _Log(2, wstring_format(
                    _prefix + L": HandleRatio: r_fix=%0.9lf, buf=%0.2lf(%.2lf) ms, r_b=%0.9lf, ratio=%0.9lf",
                    rFix, bufferMs, 1000.0 * average / rate, rB, ratio));
        _metrics->OnMetricsIoRatioChanged(ratio);
    }
    _metrics->OnMetricsBufferSizeChanged(bufferMs);
}

// A variant of HandleIoRatio that only reports: it leaves _ioRatio, the resampler and the metrics
// alone and ignores the rate meter. It compares the frame total itself rather than whole seconds,
// so a result is not held back to one per second. The ratio is 1.0 whenever it returns false, and
// also for a median within 1 ms.
bool SoxrStretchBuffer::GetIoRatioFromBufferMeter(double& ratio, unsigned int frames)
{
    ratio = 1.0;
    if (GetWorkingState() != EWorkingState::Ready) {
        return false;
    }
    const auto deviation =
        static_cast<std::int32_t>(_RingStored() / _channels) - static_cast<std::int32_t>(_targetFill);
    _bufferMeter.AddDeviation(deviation, frames);
    const std::uint64_t total = _bufferMeter.GetFrameTotal();
    if (total == _lastRatioUpdateSecond) {
        return false;
    }
    _lastRatioUpdateSecond = total;
    const double rate = static_cast<double>(_rate);
    const double median = _bufferMeter.GetMedian();
    if (std::fabs(1000.0 * median / rate) > 1.0) {
        ratio = 1.0 + median / (60.0 * rate);
    }
    return true;
}

// True only when the state changed. Entering Warming also runs Reinit, which trims the ring and
// resets the ratio; asking for Warming while already warming does neither.
bool SoxrStretchBuffer::SetWorkingState(EWorkingState state)
{
    if (GetWorkingState() == state) {
        return false;
    }
    _SetState(state);
    if (state == EWorkingState::Warming) {
        Reinit();
    }
    return true;
}

// Recovers from an error or ends the warm-up. After a recovery the early return leaves the buffer
// in Warming until the next call, even if its ring still holds the target fill.
void SoxrStretchBuffer::CheckWorkingState()
{
    if (GetWorkingState() == EWorkingState::Error) {
        SetWorkingState(EWorkingState::Warming);
        return;
    }
    _WarmUpCheck();
}

void SoxrStretchBuffer::_WarmUpCheck()
{
    if (GetWorkingState() == EWorkingState::Warming && _RingStored() / _channels >= _targetFill) {
        _SetState(EWorkingState::Ready);
    }
}

bool SoxrStretchBuffer::IsPushAndPullStarted() const
{
    return _pushedFrames.load() != 0 && _pulledFrames.load() != 0;
}

bool SoxrStretchBuffer::IsPushAndPullStable() const
{
    return _pushedFrames.load() > 2 * _rate && _pulledFrames.load() > 2 * _rate;
}

bool SoxrStretchBuffer::_IsStarted() const
{
    return IsPushAndPullStarted();
}

std::uint64_t SoxrStretchBuffer::GetBufferSamplesSize() const
{
    return _channels ? _RingStored() / _channels : 0;
}

std::uint64_t SoxrStretchBuffer::GetNumElems() const
{
    // The stored count is atomic, so this needs no lock: the metric set asks for it under its own mutex,
    // and taking ours there would invert the order in which the ratio control takes the two.
    return GetBufferSamplesSize();
}

std::uint64_t SoxrStretchBuffer::GetRingSize() const
{
    std::lock_guard lock(_mutex);
    return _ring.size();
}

void SoxrStretchBuffer::SetBufferEventCallback(const StretchBufEventCallback& callback)
{
    _eventCallback = callback;
}

void SoxrStretchBuffer::SetBufferLogCallback(const StretchBufLogCallback& callback)
{
    _logCallback = callback;
}

double SoxrStretchBuffer::GetIoRatio() const
{
    return _ioRatio.load(std::memory_order_relaxed);
}

// Only records the value: the resampler is not told here, and the next update in HandleIoRatio
// puts its own result in its place.
double SoxrStretchBuffer::SetIoRatio(const double& ratio)
{
    _ioRatio.store(ratio, std::memory_order_relaxed);
    return ratio;
}

void SoxrStretchBuffer::OnSyncError()
{
    std::lock_guard lock(_mutex);
    _SetState(EWorkingState::Error);
    if (_logOn) {
        _Log(0, _prefix + L": OnSyncError");
    }
}

bool SoxrStretchBuffer::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    if (!_initialized.load() || !_metrics) {
        return false;
    }
    // The caller writes the whole text once.
    _metrics->CollectStatistics(out);
    return false;
}

// Measures only after more than two seconds of counted frames on both sides, so the irregular
// start does not enter the median. Both directions add to the same filter, each time the meter's
// call returns true.
void SoxrStretchBuffer::_FeedRateIn(std::uint64_t frames)
{
    if (_rateMeter && _pushedFrames.load() > 2 * _rate && _pulledFrames.load() > 2 * _rate) {
        if (_rateMeter->meter.OnIn(static_cast<unsigned>(frames))) {
            _rateMeter->rates.AddValue(_rateMeter->meter.GetRate());
        }
    }
}

void SoxrStretchBuffer::_FeedRateOut(std::uint64_t frames)
{
    if (_rateMeter && _pushedFrames.load() > 2 * _rate && _pulledFrames.load() > 2 * _rate) {
        if (_rateMeter->meter.OnOut(static_cast<unsigned>(frames))) {
            _rateMeter->rates.AddValue(_rateMeter->meter.GetRate());
        }
    }
}

// Enlarges the ring and keeps what it holds; floats must not be below the current size. Audio in
// one piece stays where it is, and _readPos with it.
void SoxrStretchBuffer::_RingGrow(std::uint64_t floats)
{
    const std::uint64_t stored = _RingStored();
    const std::uint64_t size = _ring.size();
    if (_readPos + stored <= size) {
        _ring.resize(floats, 0.0f);
        return;
    }
    // The held audio wraps, so plain resizing would open a gap in its middle. It is laid out from
    // the start instead: with size 10, _readPos 7 and 6 stored, 3 floats come from the tail and 3
    // from the front, and reading starts again at 0.
    std::vector<float> grown(floats, 0.0f);
    const std::uint64_t tail = size - _readPos;
    std::memcpy(grown.data(), _ring.data() + _readPos, tail * sizeof(float));
    std::memcpy(grown.data() + tail, _ring.data(), (stored - tail) * sizeof(float));
    _ring.swap(grown);
    _readPos = 0;
}

// Returns the former size in frames when the ring grew, else 0. For pushes of 480 frames and a
// target of 2880, needed is 2880 + 2 * (480 + 60) = 3960 frames, or 7920 stereo floats; the eighth
// lies above the tenth that the resampler may add.
std::uint64_t SoxrStretchBuffer::_KeepRoomForPush(std::uint64_t frames)
{
    // An overflow trims the ring to the target and stores its push, and the buffer warms up again: its
    // pulls take nothing until the next push finds the target reached. That push needs a packet's room
    // beyond the target and the packet already held, or it overflows in turn, and so on for as long as
    // the stream lasts, every pull silent. The resampler may stretch a push by up to a tenth.
    const std::uint64_t needed = (_targetFill + 2 * (frames + frames / 8)) * _channels;
    if (_channels == 0 || needed <= _ring.size()) {
        return 0;
    }
    const std::uint64_t before = _ring.size() / _channels;
    _RingGrow(needed);
    return before;
}

// Repeats the size formula of _KeepRoomForPush in frames, so the two must be changed together or
// the log names a wrong size.
void SoxrStretchBuffer::_LogRingGrowth(std::uint64_t fromFrames, std::uint64_t pushFrames) const
{
    _Log(2,
         wstring_format(_prefix + L": pushes of %llu frames need room for two beyond the target fill of %u "
                                  L"frames: the buffer grows from %llu to %llu frames",
                        static_cast<unsigned long long>(pushFrames), _targetFill,
                        static_cast<unsigned long long>(fromFrames),
                        static_cast<unsigned long long>(_targetFill + 2 * (pushFrames + pushFrames / 8))));
}

// Appends floats at the write end, which is derived from _readPos and the stored count. Unread
// audio is never overwritten: a ring that is too small grows first.
void SoxrStretchBuffer::_RingWrite(const float* samples, std::uint64_t count)
{
    const std::uint64_t stored = _RingStored();
    if (_ring.size() < stored + count) {
        _RingGrow(stored + count);
    }
    const std::uint64_t size = _ring.size();
    if (count == 0) {
        return;
    }
    std::uint64_t write = _readPos + stored;
    if (write >= size) {
        write -= size;
    }
    // With size 10, _readPos 7 and 2 stored, writing 4 starts at 9: one float fits before the end
    // and three go to the front.
    const std::uint64_t first = std::min(count, size - write);
    std::memcpy(_ring.data() + write, samples, first * sizeof(float));
    if (first < count) {
        std::memcpy(_ring.data(), samples + first, (count - first) * sizeof(float));
    }
    // The count is updated after the copy. The relaxed store gives lock-free readers such as
    // GetNumElems a number only; it does not make the samples visible to them.
    _stored.store(stored + count, std::memory_order_relaxed);
}

// Takes the oldest floats out. The caller must not ask for more than is stored, as nothing is
// checked here and the unsigned count would wrap. With size 10, _readPos 7 and a count of 5, three
// floats come from the end, two from the front, and _readPos becomes 2.
void SoxrStretchBuffer::_RingRead(float* destination, std::uint64_t count)
{
    const std::uint64_t size = _ring.size();
    if (count <= size - _readPos) {
        std::memcpy(destination, _ring.data() + _readPos, count * sizeof(float));
        _readPos += count;
        if (_readPos == size) {
            _readPos = 0;
        }
    } else {
        const std::uint64_t first = size - _readPos;
        std::memcpy(destination, _ring.data() + _readPos, first * sizeof(float));
        std::memcpy(destination + first, _ring.data(), (count - first) * sizeof(float));
        _readPos = count - first;
    }
    _stored.store(_RingStored() - count, std::memory_order_relaxed);
}

void SoxrStretchBuffer::_ObserveResampling(std::int64_t beginMks)
{
    _metrics->OnMetricsResamplingComplete(static_cast<long>(beginMks));
}

// Until the first pull, only the first push is counted: five pushes of 480 frames before any pull
// leave 480. A long one-sided start therefore cannot pass for a running stream in the tests on
// these counters. _CountPull mirrors this for pulls.
void SoxrStretchBuffer::_CountPush(std::uint64_t frames)
{
    if (_pushedFrames.load() == 0 || _pulledFrames.load() != 0) {
        _pushedFrames.fetch_add(frames);
    }
}

void SoxrStretchBuffer::_CountPull(std::uint64_t frames)
{
    if (_pushedFrames.load() != 0 || _pulledFrames.load() == 0) {
        _pulledFrames.fetch_add(frames);
    }
}

// A buffer of 32-bit floats that needs no conversion: interleaved, or one channel. 64-bit floats are
// converted like every other type.
bool SoxrStretchBuffer::_IsInPlaceFloat(const media::AudioBuffer& buffer) const
{
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(buffer.GetAudioCodecType());
    return info.isFloat && info.bitsPerSample == 32 && buffer.GetNumChannels() == _channels &&
           (!info.isPlanar || _channels == 1);
}

// This overload and the audio buffer one convert into _pushConversion without taking a lock, so
// pushes must not overlap. Pulls use their own conversion memory.
bool SoxrStretchBuffer::PushData(const float* samples, const media::SampleCounter& frames)
{
    if (!_initialized.load() || frames < 0 || (frames > 0 && samples == nullptr)) {
        return false;
    }
    if (frames == 0) {
        return true;
    }
    const std::int64_t convertStart = HRT_GetMicrosec();
    if (_pushConversion->CopyAudioFromMemoryToBuffer<float>(samples, frames, static_cast<unsigned>(_channels),
                                                            true) != frames) {
        return false;
    }
    _metrics->OnMetricsConversionComplete(static_cast<long>(convertStart));
    _CountPush(static_cast<std::uint64_t>(frames));
    const std::int64_t start = HRT_GetMicrosec();
    const bool ok = PushDataInternal(reinterpret_cast<const float*>(_pushConversion->GetMemoryPtr()), frames);
    _metrics->OnMetricsPush(static_cast<long>(start), ok);
    return ok;
}

bool SoxrStretchBuffer::PushData(const StretchBufProducer& producer, const media::SampleCounter& frames)
{
    if (!_initialized.load() || frames < 0 || !producer) {
        return false;
    }
    if (frames == 0) {
        return true;
    }
    // Counted before the outcome is known, so a push that PushDataInternal refuses still adds to
    // the traffic counter.
    _CountPush(static_cast<std::uint64_t>(frames));
    const std::int64_t start = HRT_GetMicrosec();
    const bool ok = PushDataInternal(producer, frames);
    _metrics->OnMetricsPush(static_cast<long>(start), ok);
    return ok;
}

bool SoxrStretchBuffer::PushData(const media::AudioBuffer& buffer)
{
    if (!_initialized.load() || !buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer()) {
        return false;
    }
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    if (frames <= 0) {
        return false;
    }
    const float* samples = nullptr;
    if (_IsInPlaceFloat(buffer)) {
        samples = reinterpret_cast<const float*>(buffer.GetMemoryPtr());
    } else {
        const std::int64_t convertStart = HRT_GetMicrosec();
        if (_pushConversion->CopyAudio(buffer, 0, 0, frames) != frames) {
            return false;
        }
        _metrics->OnMetricsConversionComplete(static_cast<long>(convertStart));
        samples = reinterpret_cast<const float*>(_pushConversion->GetMemoryPtr());
    }
    _CountPush(static_cast<std::uint64_t>(frames));
    const std::int64_t start = HRT_GetMicrosec();
    const bool ok = PushDataInternal(samples, frames);
    _metrics->OnMetricsPush(static_cast<long>(start), ok);
    return ok;
}

bool SoxrStretchBuffer::PullData(media::AudioBuffer& buffer)
{
    // A buffer of another channel count cannot take our frames: refused rather than half filled.
    if (!_initialized.load() || !buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer() ||
        buffer.GetNumChannels() != _channels) {
        return false;
    }
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    if (frames <= 0) {
        return frames == 0;
    }
    const std::int64_t start = HRT_GetMicrosec();
    _CountPull(static_cast<std::uint64_t>(frames));
    if (_IsInPlaceFloat(buffer)) {
        const bool ok = PullDataInternal(reinterpret_cast<float*>(buffer.GetMemoryPtr()), frames);
        _metrics->OnMetricsPull(static_cast<long>(start), ok);
        return ok;
    }
    _pullConversion->SetPcmSampleSize(frames, false);
    float* interleaved = reinterpret_cast<float*>(_pullConversion->GetMemoryPtr());
    const bool ok = PullDataInternal(interleaved, frames);
    _metrics->OnMetricsPull(static_cast<long>(start), ok);
    const std::int64_t convertStart = HRT_GetMicrosec();
    // Converted even after a failed pull, so the caller's buffer receives what PullDataInternal
    // left in the conversion memory rather than keeping old contents.
    buffer.CopyAudioFromMemoryToBuffer<float>(interleaved, frames, static_cast<unsigned>(_channels), false);
    _metrics->OnMetricsConversionComplete(static_cast<long>(convertStart));
    return ok;
}

bool SoxrStretchBuffer::PullData(float* samples, const media::SampleCounter& frames)
{
    if (!_initialized.load() || frames < 0 || (frames > 0 && samples == nullptr)) {
        return false;
    }
    if (frames == 0) {
        return true;
    }
    const std::int64_t start = HRT_GetMicrosec();
    _CountPull(static_cast<std::uint64_t>(frames));
    _pullConversion->SetPcmSampleSize(frames, false);
    float* interleaved = reinterpret_cast<float*>(_pullConversion->GetMemoryPtr());
    const bool ok = PullDataInternal(interleaved, frames);
    _metrics->OnMetricsPull(static_cast<long>(start), ok);
    const std::int64_t convertStart = HRT_GetMicrosec();
    const auto n = static_cast<unsigned long>(frames);
    dsp::CopyConvertInterleavedToPlanarAudio<float, float>(samples, 0, n, static_cast<unsigned>(_channels),
                                                           interleaved, n, static_cast<unsigned>(_channels));
    _metrics->OnMetricsConversionComplete(static_cast<long>(convertStart));
    return ok;
}

}  // namespace Media
