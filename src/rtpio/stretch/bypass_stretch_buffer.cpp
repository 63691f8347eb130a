/*
 * Keeps a fixed-latency FIFO of interleaved floats in a ring, where _readPos and _stored describe
 * what is held. Every push first goes through BeforePushData, which refuses the block or corrects
 * the fill level, and then reaches the ring through _RingWrite, converted beforehand if its layout
 * differs. Pulls take what is held and pad the rest with silence, converting through a work buffer
 * or scattering straight into channel arrays. Each ring change also publishes the new level for
 * lock-free readers. A false result does not by itself mean that no audio moved: corrected pushes
 * and short pulls report false too.
 */
#include "rtpio/stretch/bypass_stretch_buffer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "dsp/channels/scatter.h"
#include "rtp/metrics/rtp_metric_labels.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace Media {

namespace {

// Frames of a duration; the product wraps in 32 bits like every other level computation of the stretch
// buffers, so equal settings give equal levels everywhere.
uint64_t LevelFrames(uint32_t sampleRate, uint32_t milliseconds)
{
    // At 48000 Hz, 20 ms gives 960000 / 1000 = 960 frames. A fraction of a frame is cut off: 44100
    // Hz and 5 ms give 220, not 220.5.
    return static_cast<uint32_t>(sampleRate * milliseconds) / 1000u;
}

std::shared_ptr<IDebugLog> BypassStretchBufferProcessLog()
{
    Environment environment;
    return environment->DebugLog();
}

}  // namespace

// An unusable configuration does not throw here: the constructor logs and returns early with
// _usable still false, and pushes and pulls test that flag before they touch the ring or the work
// buffers.
BypassStretchBuffer::BypassStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                                         const BypassStretchBufferInfo& info)
    : _log(BypassStretchBufferProcessLog()), _name(info.name + L".Bypass"), _logEnabled(info.logEnabled),
      _stateLogEnabled(info.stateLogEnabled), _traceLogEnabled(info.traceLogEnabled),
      _channels(info.channelCount), _sampleRate(info.sampleRate),
      _middleLevel(LevelFrames(info.sampleRate, info.delayMs)),
      _capacityLevel(LevelFrames(info.sampleRate, info.maxDelayMs)),
      _bufferSizeFamily(registry.AddFamily<metrics::ValueStat<double>>(
          "buffer_size", "Stretch buffer size statistics (ms)", labels)),
      _bufferSize(_bufferSizeFamily.Add({{metrics::LabelBufferSize.first, metrics::LabelBufferSize.second}}))
{
    if (_logEnabled) {
        _Log(_name + L": Creating BP stretch buffer ", 5);
    }
    // The fill level divides by the channel count and the statistics by the rate in whole kHz.
    if (_channels == 0 || _sampleRate < 1000) {
        _Log(wstring_format(L"%ls: Cannot run at %u Hz with %u channels: every push and pull fails",
                            _name.c_str(), _sampleRate, _channels),
             0);
        return;
    }
    // This is a starting size, not a hard limit. If the middle level is above the capacity level,
    // the fill at the end of the constructor already grows the store.
    _storage.assign(static_cast<std::size_t>(_capacityLevel) * _channels, 0.0f);
    _format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, _sampleRate, _channels);
    _interleaved = media::AudioBuffer::Allocate(_format, static_cast<media::SampleCounter>(_capacityLevel));
    // The clone keeps the interleaved buffer's shared format unchanged while the planar one gets
    // its own codec type.
    auto planarFormat = _format->Clone();
    planarFormat->SetCodecType(media::AudioCodecType::PCM32FloatP);
    _planar = media::AudioBuffer::Allocate(std::move(planarFormat),
                                           static_cast<media::SampleCounter>(_capacityLevel));
    if (!_interleaved || !_planar) {
        _Log(_name + L": Cannot allocate the conversion buffers: every push and pull fails", 0);
        return;
    }
    // Set only once the store and both work buffers exist. Nothing changes it after construction,
    // so the push and pull methods can read it before taking the mutex.
    _usable = true;
    FillBufferToTheMiddle();
}

BypassStretchBuffer::~BypassStretchBuffer() = default;

void BypassStretchBuffer::_Log(const std::wstring& text, int level) const
{
    if (_log) {
        _log->LogRecord(std::wstring_view(text), level);
    }
}

// ---- Ring

void BypassStretchBuffer::_RingGrow(std::size_t count)
{
    // Growth is to exactly what the pending write needs. As a push is at most the middle level and
    // an overfull store is first cut to that level, the store stays within the larger of its
    // initial size and twice the middle level.
    const std::size_t needed = _stored + count;
    // Held data in one piece keeps its position when the vector is resized, so _readPos stays
    // valid. With size 10, _readPos 4, 6 floats held and 5 to come, the size becomes 11, and the
    // write puts 1 float at index 10 and 4 at the start.
    if (_readPos + _stored <= _storage.size()) {
        _storage.resize(needed, 0.0f);
        return;
    }
    // The held frames wrap: lay them out in order from the start of a new store.
    std::vector<float> grown(needed, 0.0f);
    // With size 10, _readPos 6 and 8 floats held, the tail is the 4 floats at 6 to 9, and the
    // other 4 come from the start of the old store.
    const std::size_t tail = _storage.size() - _readPos;
    std::memcpy(grown.data(), _storage.data() + _readPos, tail * sizeof(float));
    std::memcpy(grown.data() + tail, _storage.data(), (_stored - tail) * sizeof(float));
    _storage.swap(grown);
    _readPos = 0;
}

// Calls write once or twice, and not at all for a count of zero. The offset passed is how many
// floats of this block earlier pieces covered, so a source can be advanced by it. With size 10,
// _readPos 7, 2 held and 4 to write, the pieces are 1 float at index 9 with offset 0 and 3 at
// index 0 with offset 1.
template <typename Write> void BypassStretchBuffer::_RingWrite(std::size_t count, Write&& write)
{
    if (count == 0) {
        return;
    }
    if (_storage.size() < _stored + count) {
        _RingGrow(count);
    }
    const std::size_t size = _storage.size();
    // _readPos is below the size and _stored does not exceed it, so one subtraction is enough to
    // wrap the position.
    std::size_t at = _readPos + _stored;
    if (at >= size) {
        at -= size;
    }
    const std::size_t first = std::min(count, size - at);
    write(_storage.data() + at, first, std::size_t{0});
    if (first < count) {
        write(_storage.data(), count - first, first);
    }
    _stored += count;
    // Relaxed order is enough because readers of this value take just the number from it; the
    // samples themselves are guarded by the mutex.
    _published.store(_stored, std::memory_order_relaxed);
}

void BypassStretchBuffer::_RingAppend(const float* source, std::size_t count)
{
    _RingWrite(count, [source](float* to, std::size_t floats, std::size_t offset) {
        std::memcpy(to, source + offset, floats * sizeof(float));
    });
}

// The caller must ask for no more than _stored floats; there is no check here. The pulls ensure it
// by limiting the count to what is held.
void BypassStretchBuffer::_RingRead(float* destination, std::size_t count)
{
    if (count == 0) {
        return;
    }
    const std::size_t size = _storage.size();
    const std::size_t first = std::min(count, size - _readPos);
    std::memcpy(destination, _storage.data() + _readPos, first * sizeof(float));
    if (first < count) {
        std::memcpy(destination + first, _storage.data(), (count - first) * sizeof(float));
        _readPos = count - first;
    } else {
        _readPos += first;
        // Reading exactly up to the end must wrap to 0, since the other ring methods rely on
        // _readPos being a valid index.
        if (_readPos == size) {
            _readPos = 0;
        }
    }
    _stored -= count;
    _published.store(_stored, std::memory_order_relaxed);
}

void BypassStretchBuffer::_RingDrop(std::size_t count)
{
    // Only the position moves; the dropped floats stay in memory until overwritten. The count must
    // not exceed _stored, which also makes a single subtraction sufficient.
    _readPos += count;
    if (_readPos >= _storage.size()) {
        _readPos -= _storage.size();
    }
    _stored -= count;
    _published.store(_stored, std::memory_order_relaxed);
}

// ---- Corrections

void BypassStretchBuffer::FillBufferToTheMiddle()
{
    // The silence goes behind whatever is held. In the refill before the first push, the held part
    // is itself the initial silence, so its place makes no difference to the sound.
    const std::size_t middle = _MiddleFloats();
    if (middle > _stored) {
        _RingWrite(middle - _stored,
                   [](float* to, std::size_t floats, std::size_t) { std::fill_n(to, floats, 0.0f); });
    }
}

void BypassStretchBuffer::HalveBuffer()
{
    // Cuts to the middle level, whatever fraction of the store that is. With a middle of 960
    // frames, 4700 held in a store of 4800 and 480 arriving, 3740 old frames go and the push then
    // leaves 1440.
    const std::size_t middle = _MiddleFloats();
    if (_stored > middle) {
        _RingDrop(_stored - middle);
    }
}

bool BypassStretchBuffer::BeforePushData(const media::SampleCounter& frames, bool* ok)
{
    *ok = true;
    // A negative count is our own caller's fault; it must never reach the ring arithmetic.
    if (frames < 0 || frames > static_cast<media::SampleCounter>(_middleLevel)) {
        _tooLargePushLog.Log(_log.get(), 0, [&] {
            return wstring_format(L"%ls: Trying to push %d samples with max capacity of %d samples.",
                                  _name.c_str(), static_cast<int32_t>(frames),
                                  static_cast<int32_t>(_storage.size() / _channels));
        });
        *ok = false;
        return false;
    }
    // The return value says whether the push may go on, while ok is what the push finally reports.
    // A push that triggered a fill or a drop therefore stores its audio and still returns false. A
    // push of zero frames gets these corrections too and counts as the start of the stream.
    if (_stored == 0) {
        FillBufferToTheMiddle();
        *ok = false;
    } else if (!_pushed && _stored < _MiddleFloats()) {
        // Pulls made before the stream began took part of the initial silence: the stream starts at the
        // full delay all the same, or the first jitter larger than what is left empties the store and the
        // refill puts a whole delay of silence into the running stream.
        FillBufferToTheMiddle();
        *ok = false;
    }
    _pushed = true;
    const std::size_t roomFrames = (_storage.size() - _stored) / _channels;
    if (static_cast<uint64_t>(frames) > roomFrames) {
        HalveBuffer();
        *ok = false;
        if (_logEnabled) {
            _Log(_name + L": Total overflow", 0);
        }
    }
    return true;
}

// ---- Pushes

bool BypassStretchBuffer::PushData(const float* samples, const media::SampleCounter& frames)
{
    if (!_usable || (samples == nullptr && frames != 0)) {
        return false;
    }
    std::lock_guard lock(_mutex);
    bool ok = true;
    if (!BeforePushData(frames, &ok)) {
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(frames) * _channels;
    if (count == 0) {
        return ok;
    }
    // Converting before the ring write means that a short copy leaves no partial block in the
    // store. A fill or drop already made by BeforePushData remains in effect.
    if (_interleaved->CopyAudioFromMemoryToBuffer<float>(samples, frames, _channels, true) != frames) {
        return false;
    }
    const auto* source = reinterpret_cast<const float*>(_interleaved->GetMemoryPtr());
    _RingAppend(source, count);
    return ok;
}

bool BypassStretchBuffer::PushData(const StretchBufProducer& producer, const media::SampleCounter& frames)
{
    if (!_usable || !producer) {
        return false;
    }
    std::lock_guard lock(_mutex);
    bool ok = true;
    if (!BeforePushData(frames, &ok)) {
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(frames) * _channels;
    const uint32_t channels = _channels;
    // Ring pieces hold whole frames, so both divisions are exact. For a stereo block of 480 frames
    // with 200 floats left before the end, the producer is asked for 100 frames at offset 0, then
    // 380 at offset 100. For zero frames it is not called.
    _RingWrite(count, [&producer, channels](float* to, std::size_t floats, std::size_t offset) {
        const media::SampleCounter pieceFrames = static_cast<media::SampleCounter>(floats / channels);
        const media::SampleCounter pieceOffset = static_cast<media::SampleCounter>(offset / channels);
        producer(to, pieceFrames, pieceOffset, dsp::AudioChannelPlacement::Interleaved, std::nullopt);
    });
    return ok;
}

bool BypassStretchBuffer::_IsNative(const media::AudioBuffer& buffer) const
{
    // A buffer of another channel count goes through the conversion, which adapts the channels; a raw
    // copy would read or write past its frames.
    if (buffer.GetNumChannels() != _channels) {
        return false;
    }
    // With one channel, planar and interleaved samples have the same layout, so planar mono needs
    // no conversion either.
    const media::AudioCodecType type = buffer.GetAudioCodecType();
    return type == media::AudioCodecType::PCM32Float ||
           (type == media::AudioCodecType::PCM32FloatP && _channels == 1);
}

bool BypassStretchBuffer::PushData(const media::AudioBuffer& buffer)
{
    if (!_usable || !buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer()) {
        return false;
    }
    std::lock_guard lock(_mutex);
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    bool ok = true;
    if (!BeforePushData(frames, &ok)) {
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(frames) * _channels;
    if (count == 0) {
        return ok;
    }
    const float* source = nullptr;
    // Native memory is appended directly from the caller's buffer. Otherwise the work buffer is
    // sized to this block first, and a failed or short conversion leaves source null, which
    // refuses the push.
    if (_IsNative(buffer)) {
        source = reinterpret_cast<const float*>(buffer.GetMemoryPtr());
    } else if (_interleaved->SetPcmSampleSize(frames, false) &&
               _interleaved->CopyAudio(buffer, 0, 0, frames) == frames) {
        source = reinterpret_cast<const float*>(_interleaved->GetMemoryPtr());
    }
    if (source == nullptr) {
        return false;
    }
    _RingAppend(source, count);
    return ok;
}

// ---- Pulls

bool BypassStretchBuffer::PullData(media::AudioBuffer& buffer)
{
    bool written = false;
    return _Pull(buffer, &written);
}

// False has two meanings, which written separates: a refused pull leaves it false, while an
// underflow sets it because the buffer holds valid frames followed by silence.
bool BypassStretchBuffer::_Pull(media::AudioBuffer& buffer, bool* written)
{
    if (!_usable || !buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer()) {
        return false;
    }
    std::lock_guard lock(_mutex);
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    const std::size_t need = static_cast<std::size_t>(frames) * _channels;
    if (need > _storage.size()) {
        _Log(wstring_format(L"%ls: Trying to pull %d samples with max capacity of %d samples.", _name.c_str(),
                            static_cast<int32_t>(frames), static_cast<int32_t>(_storage.size() / _channels)),
             0);
        return false;
    }
    // Too few frames: what is held still plays (arrived late, not lost), silence after it, and the
    // store is left empty.
    const bool underflow = need > _stored;
    // If 480 frames are wanted and 200 are held, frames 0 to 199 come from the store and 200 to
    // 479 are silence. The store is then empty, so the next accepted push refills it to the
    // middle.
    const std::size_t held = underflow ? _stored : need;
    const auto heldFrames = static_cast<media::SampleCounter>(held / _channels);
    if (underflow) {
        // Every channel, also past the 32 a channel mask can name.
        buffer.ClearAudioSamples(heldFrames, frames - heldFrames);
    }
    if (held != 0) {
        if (_IsNative(buffer)) {
            _RingRead(reinterpret_cast<float*>(buffer.GetMemoryPtr()), held);
        } else {
            // Sizing comes before the ring read so that a failure here leaves the held frames in
            // the store.
            if (!_interleaved->SetPcmSampleSize(heldFrames, false)) {
                return false;
            }
            _RingRead(reinterpret_cast<float*>(_interleaved->GetMemoryPtr()), held);
            buffer.CopyAudio(*_interleaved, 0, 0, heldFrames);
        }
    }
    *written = true;
    if (underflow) {
        return false;
    }
    UpdateBufSizeStat(frames);
    return true;
}

bool BypassStretchBuffer::PullData(float* samples, const media::SampleCounter& frames)
{
    if ((samples == nullptr && frames != 0) || frames < 0) {
        return false;
    }
    bool ok = false;
    bool written = false;
    // The planar buffer is sized here and copied out below without the mutex, which _Pull takes
    // only for its own work. This depends on sample pulls coming from one thread at a time.
    if (_usable && _planar->SetPcmSampleSize(frames, false)) {
        ok = _Pull(*_planar, &written);
    }
    // Tests written rather than ok, so that the frames delivered by an underflowing pull still
    // reach the caller.
    if (written) {
        if (frames > 0) {
            _planar->CopyAudioFromBufferToMemory<float>(samples, _channels, true);
        }
    } else {
        // Silence whatever refused the pull, never what an earlier pull left in the conversion buffer.
        std::fill_n(samples, static_cast<std::size_t>(frames) * _channels, 0.0f);
    }
    if (ok) {
        return true;
    }
    if (_usable && _logEnabled) {
        _Log(_name + L": Total underflow", 0);
    }
    return false;
}

bool BypassStretchBuffer::PullChannels(float* const* channels, unsigned channelCount,
                                       const media::SampleCounter& frames)
{
    if (channels == nullptr || channelCount != _channels || frames < 0) {
        return false;
    }
    // Returns false so that each refusal can fill the arrays and leave in one statement. The
    // arguments are checked before it, because it writes through the channel pointers.
    const auto silence = [&] {
        for (unsigned c = 0; c < channelCount; ++c) {
            std::fill_n(channels[c], static_cast<std::size_t>(frames), 0.0f);
        }
        return false;
    };
    if (!_usable) {
        return silence();
    }
    std::lock_guard lock(_mutex);
    const std::size_t need = static_cast<std::size_t>(frames) * _channels;
    if (need > _storage.size()) {
        _Log(wstring_format(L"%ls: Trying to pull %d samples with max capacity of %d samples.", _name.c_str(),
                            static_cast<int32_t>(frames), static_cast<int32_t>(_storage.size() / _channels)),
             0);
        return silence();
    }
    // Too few frames: what is held still plays, silence after it (as in the buffer pull).
    const bool underflow = need > _stored;
    const std::size_t held = underflow ? _stored : need;
    // The held frames from the read position, in one piece or, where the store wraps, two.
    auto** planes = const_cast<float**>(channels);
    // With a store of 9600 floats, _readPos 9000 and 960 stereo floats held, the first piece is
    // 600 floats, or 300 frames. The remaining 360 floats are 180 frames from the start of the
    // store, written from destination frame 300 on.
    const std::size_t first = std::min(held, _storage.size() - _readPos);
    dsp::ConvertScatterInterleavedChannels<float>(planes, 0, _storage.data() + _readPos, 32, true, 0,
                                                  first / _channels, _channels);
    if (first < held) {
        dsp::ConvertScatterInterleavedChannels<float>(planes, first / _channels, _storage.data(), 32, true, 0,
                                                      (held - first) / _channels, _channels);
    }
    // The scatter calls read the store without moving _readPos, so one drop afterwards consumes
    // both pieces.
    _RingDrop(held);
    if (underflow) {
        for (unsigned c = 0; c < channelCount; ++c) {
            std::fill(channels[c] + held / _channels, channels[c] + frames, 0.0f);
        }
        return false;
    }
    UpdateBufSizeStat(frames);
    return true;
}

void BypassStretchBuffer::UpdateBufSizeStat(const media::SampleCounter& frames)
{
    // At 48000 Hz a pull of 480 frames adds 10 ms. The limit must be exceeded, so the 101st such
    // pull clears the statistic, and its own observation becomes the first of the new window.
    _statWindowMs += static_cast<double>(frames / static_cast<media::SampleCounter>(_sampleRate / 1000));
    if (_statWindowMs > 1000.0) {
        _statWindowMs = 0.0;
        _bufferSize.Clear();
    }
    // Pulls only, serialised by the buffer's lock: the pull side's own shard.
    _bufferSize.Observe(static_cast<double>(_stored / _channels), metrics::OneWriter{1});
}

uint64_t BypassStretchBuffer::GetNumElems() const
{
    // Takes no lock and reports whole frames. The zero check is needed because an object built
    // with no channels still exists and can be asked for its level.
    return _channels == 0 ? 0 : _published.load(std::memory_order_relaxed) / _channels;
}

void BypassStretchBuffer::SetBufferEventCallback(const StretchBufEventCallback& callback)
{
    _eventCallback = callback;
}

void BypassStretchBuffer::SetBufferLogCallback(const StretchBufLogCallback& callback)
{
    _logCallback = callback;
}

}  // namespace Media
