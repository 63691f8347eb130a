/*
 * Two audio devices driven by a timer instead of hardware: one produces a sine tone for a sink,
 * the other asks a source for samples and drops them. Both own a clock and register with it as a
 * target in Init; once Start runs the clock, OnSync moves one period per tick through the buffer
 * callback or, without one, the data callback. Settings, sizes and callbacks are read by the tick
 * without a lock, so they must change only while the clock stands still. The state and the frame
 * positions are atomic because callers may read them during a tick.
 */
#include "devices/audio_device_emulation.h"

#include "devices/iaudio_system.h"
#include "dsp/sine_table.h"
#include "media/audio_codec_type.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace media {

namespace {

const char* const kSourceFile = "src/devices/audio_device_emulation.cpp";

// Called once per device, so starting or stopping one device leaves the ticks of another alone.
std::shared_ptr<Network::ISyncManager> CreateDeviceClock()
{
    return Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Device.AudioManager.Sync"}, true);
}

// The checks both devices make of a format; false with err filled when it is refused.
bool CheckFormat(const AudioFormat& format, std::uint32_t periodFrames, ErrInfo& err,
                 std::uint32_t& periodBytes)
{
    if (format.GetSampleFrequency() == 0) {
        err.StrError(L"SampleFrequency=0");
        return false;
    }
    if (!format.IsPcmAudioFormat()) {
        err.StrError(L"Cannot init: format is not PCM");
        return false;
    }
    // The period is handed out whole: its size must be representable.
    const std::uint64_t bytes = static_cast<std::uint64_t>(periodFrames) * format.GetNumberOfChannels() *
                                GetPcmFormatInfo(format.GetCodecType()).bytesPerSample;
    // The product is formed in 64 bits because 32 could wrap: 2^31 frames of 2 channels at 2 bytes
    // are 2^33 bytes, which would wrap to 0 and pass. An ordinary period of 480 such frames gives
    // 1920.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        err.StrError(L"Cannot init: period is too large");
        return false;
    }
    periodBytes = static_cast<std::uint32_t>(bytes);
    return true;
}

// Copies field by field because the target may be a plain or an emulation record; whatever a
// variant adds must be set by the caller. A field added to the base record must be added here too,
// or the devices keep its default.
void CopyBaseSettings(const AudioDeviceInitSettings& from, AudioDeviceInitSettings& to)
{
    to.Name = from.Name;
    to.Format = from.Format;
    to.BufferSizeSamples = from.BufferSizeSamples;
    to.PeriodReqSizeSamples = from.PeriodReqSizeSamples;
    to.KeepRequestedPeriod = from.KeepRequestedPeriod;
    to.RealtimeThread = from.RealtimeThread;
}

}  // namespace

// ---- Capture

AudioCaptureDeviceEmulation::AudioCaptureDeviceEmulation(IAudioSystemInternal& system)
    : _system(system), _generator(std::make_unique<AUDIO_SIN_GEN>()), _syncManager(CreateDeviceClock())
{}

// The clock is given a bare pointer to this object, so the device must be detached before its
// members are destroyed.
AudioCaptureDeviceEmulation::~AudioCaptureDeviceEmulation()
{
    Deinit();
}

ErrInfo AudioCaptureDeviceEmulation::Init(const AudioDeviceInitSettings& settings)
{
    ErrInfo err("Init", kSourceFile, __LINE__);
    if (_state.load() != AudioDeviceState::Created) {
        err.StrError(L"Cannot init: state is not Created");
        return err;
    }
    std::uint32_t periodBytes = 0;
    if (!CheckFormat(settings.Format, settings.PeriodReqSizeSamples, err, periodBytes)) {
        return err;
    }
    // ToEmulation answers null for other variants of the settings, and the tone then comes from
    // the audio system. The choice is made before anything is stored, so a zero frequency leaves
    // the device unchanged in Created.
    const SinusGeneratorInfo sine = settings.ToEmulation() ? settings.ToEmulation()->SinusGeneratorInfo
                                                           : _system.GetInitInfo().SinusGeneratorInfo;
    if (sine.Frequency == 0) {
        err.StrError(L"SinGenInfo.Frequency=0");
        return err;
    }
    CopyBaseSettings(settings, _settings);
    _settings.SinusGeneratorInfo = sine;
    const unsigned rate = _settings.Format.GetSampleFrequency();
    _generator->SetFrequency(rate, sine.Frequency);
    _generator->SetGainDB(sine.GainDb);

    _periodFrames = _settings.PeriodReqSizeSamples;
    _sampleBits = GetPcmFormatInfo(_settings.Format.GetCodecType()).bitsPerSample;
    _periodBytes = periodBytes;
    // One copy of the format, made here, serves the buffers that OnSync allocates on each tick.
    _format = _settings.Format.Clone();
    // Sized once here, so that the ticks never allocate for the data sink.
    _dataBuffer.assign(_periodBytes, 0);
    _state.store(AudioDeviceState::Initialized);

    // Rate and period together set the pace: 48000 Hz with 480 frames means a tick every 10 ms.
    _syncManager->AddTarget(this);
    err = _syncManager->SetSyncFreq(static_cast<int>(rate), static_cast<int>(_periodFrames));
    return err;
}

void AudioCaptureDeviceEmulation::Deinit()
{
    if (_syncManager->IsStarted()) {
        Stop();
    }
    _syncManager->DelTarget(this).Silent();
    // Stop has already taken a started device back to Initialized, so a single Deinit call gets
    // from Started to Created.
    if (_state.load() == AudioDeviceState::Initialized) {
        std::lock_guard lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo AudioCaptureDeviceEmulation::Start()
{
    ErrInfo err("Start", kSourceFile, __LINE__);
    if (_state.load() != AudioDeviceState::Initialized) {
        err.StrError(L"Cannot start: not initialized");
        return err;
    }
    if (!_dataCallback && !_bufferCallback) {
        err.StrError(L"Cannot start: data callback not set");
        return err;
    }
    // Reset before the clock runs; afterwards it could wipe out frames the first tick had already
    // counted.
    _recordPosition.store(0);
    err = _syncManager->Start();
    if (!err) {
        Stop();
        return err;
    }
    std::lock_guard lock(_stateMutex);
    // Set only after the clock has started, so the first ticks may still find Initialized here;
    // OnSync allows for that.
    _state.store(AudioDeviceState::Started);
    return err;
}

// Does nothing while the clock is idle, so callbacks that were set but not yet used by a Start
// survive a call to it.
void AudioCaptureDeviceEmulation::Stop()
{
    if (!_syncManager->IsStarted()) {
        return;
    }
    // The clock's thread has ended when this returns: no tick sees the callbacks go.
    _syncManager->Stop().Silent();
    std::lock_guard lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
}

// Asks the clock, not _state, so during Start it can answer true while GetState still says
// Initialized.
bool AudioCaptureDeviceEmulation::Started() const
{
    return _syncManager->IsStarted();
}

void AudioCaptureDeviceEmulation::SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _bufferCallback = std::move(callback);
}

void AudioCaptureDeviceEmulation::SetCapturedDataCallback(
    std::function<void(unsigned char*, unsigned long)> callback)
{
    _dataCallback = std::move(callback);
}

// Writes exactly _periodBytes to out, which must have that much room. The generator is called once
// per period in either layout.
void AudioCaptureDeviceEmulation::_Generate(unsigned char* out)
{
    const PcmFormatInfo& pcm = GetPcmFormatInfo(_settings.Format.GetCodecType());
    const unsigned channels = _settings.Format.GetNumberOfChannels();
    const bool isFloat = pcm.isFloat;
    if (pcm.isPlanar) {
        // Every channel carries the same tone: make one plane and copy it.
        _generator->GetSinusData(out, _periodFrames, 1, _sampleBits, isFloat, 1u);
        // For 480 frames of 16-bit stereo a plane is 960 bytes, so channel 1 is copied to out +
        // 960.
        const size_t plane = static_cast<size_t>(_periodFrames) * pcm.bytesPerSample;
        for (unsigned c = 1; c < channels; ++c) {
            std::memcpy(out + c * plane, out, plane);
        }
    } else {
        _generator->GetSinusData(out, _periodFrames, channels, _sampleBits, isFloat, ~0u);
    }
    // Turns each sample around in place for formats with the most significant byte first: 01 02 03
    // becomes 03 02 01. The period is a whole number of samples, so the last one ends exactly at
    // _periodBytes.
    if (pcm.isMsbFirst && pcm.bytesPerSample > 1) {
        for (size_t i = 0; i < _periodBytes; i += pcm.bytesPerSample) {
            std::reverse(out + i, out + i + pcm.bytesPerSample);
        }
    }
}

void AudioCaptureDeviceEmulation::OnSync(Network::ISyncSource*, long, int)
{
    // Tests for Created instead of "not Started", since a tick may arrive before Start has stored
    // its final state.
    if (_state.load() == AudioDeviceState::Created || !_syncManager->IsStarted()) {
        return;
    }
    if (_bufferCallback) {
        // A new buffer for each tick, because it is handed over to the sink, which may still hold
        // the previous one.
        AudioBufferPtr buffer = AudioBuffer::Allocate(_format, static_cast<SampleCounter>(_periodFrames));
        // _Generate relies on _periodBytes and not on the buffer's own size, so a missing buffer
        // or one of another size is skipped.
        if (buffer && buffer->GetDataSize() == _periodBytes) {
            // The position of the buffer's first frame: 0, 480, 960 with a period of 480.
            buffer->SetAudioPositionCounter(_recordPosition.load());
            _Generate(buffer->GetMemoryPtr());
            _bufferCallback(std::move(buffer));
        }
    } else if (_dataCallback) {
        _dataBuffer.resize(_periodBytes);
        _Generate(_dataBuffer.data());
        // The sink gets the device's own memory, which the next tick overwrites; it must copy what
        // it wants to keep.
        _dataCallback(_dataBuffer.data(), _periodBytes);
    }
    // Advances even when no buffer was delivered, so the position follows the clock and the sink
    // sees a gap in the counters.
    _recordPosition.fetch_add(_periodFrames);
}

// ---- Playback

AudioPlaybackDeviceEmulation::AudioPlaybackDeviceEmulation() : _syncManager(CreateDeviceClock()) {}

AudioPlaybackDeviceEmulation::~AudioPlaybackDeviceEmulation()
{
    Deinit();
    // A failed Init can leave the device a target without being Initialized.
    _syncManager->DelTarget(this).Silent();
}

ErrInfo AudioPlaybackDeviceEmulation::Init(const AudioDeviceInitSettings& settings)
{
    ErrInfo err("Init", kSourceFile, __LINE__);
    if (_state.load() != AudioDeviceState::Created) {
        err.StrError(L"Cannot init: state is not Created");
        return err;
    }
    std::uint32_t periodBytes = 0;
    if (!CheckFormat(settings.Format, settings.PeriodReqSizeSamples, err, periodBytes)) {
        return err;
    }
    // One block, reused for every period in both callback modes.
    _periodData = std::make_unique<unsigned char[]>(periodBytes);
    _periodFrames = settings.PeriodReqSizeSamples;
    _state.store(AudioDeviceState::Initialized);
    _periodBytes = periodBytes;
    CopyBaseSettings(settings, _settings);

    _syncManager->AddTarget(this);
    err = _syncManager->SetSyncFreq(static_cast<int>(_settings.Format.GetSampleFrequency()),
                                    static_cast<int>(_periodFrames));
    return err;
}

void AudioPlaybackDeviceEmulation::Deinit()
{
    if (_syncManager->IsStarted()) {
        Stop();
    }
    if (_state.load() == AudioDeviceState::Initialized) {
        _syncManager->DelTarget(this).Silent();
        std::lock_guard lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo AudioPlaybackDeviceEmulation::Start()
{
    ErrInfo err("Start", kSourceFile, __LINE__);
    if (_state.load() != AudioDeviceState::Initialized) {
        err.StrError(L"Cannot start: not initialized");
        return err;
    }
    if (!_dataCallback && !_bufferCallback) {
        err.StrError(L"Cannot start: source callback not set");
        return err;
    }
    // As in capture, the reset must precede the first tick.
    _playbackPosition.store(0);
    if (_bufferCallback) {
        // Through void*: the typed overload would take the byte counts for frame counts.
        _playbackBuffer = AudioBuffer::AllocateAndAttachMemory(
            _settings.Format, static_cast<void*>(_periodData.get()), static_cast<unsigned long>(_periodBytes),
            static_cast<unsigned long>(_periodBytes));
    }
    err = _syncManager->Start();
    if (!err) {
        // Returns at once if the clock never got going; the state is then still Initialized and
        // the callbacks remain set.
        Stop();
        return err;
    }
    std::lock_guard lock(_stateMutex);
    _state.store(AudioDeviceState::Started);
    return err;
}

void AudioPlaybackDeviceEmulation::Stop()
{
    if (!_syncManager->IsStarted()) {
        return;
    }
    // Must come first: OnSync uses the callbacks and _playbackBuffer without taking _stateMutex,
    // so they can be cleared only once ticks have ended.
    _syncManager->Stop().Silent();
    std::lock_guard lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
    _playbackBuffer = {};
}

bool AudioPlaybackDeviceEmulation::Started() const
{
    return _syncManager->IsStarted();
}

void AudioPlaybackDeviceEmulation::SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _bufferCallback = std::move(callback);
}

void AudioPlaybackDeviceEmulation::SetPlaybackDataCallback(
    std::function<unsigned long(unsigned char*, unsigned long)> callback)
{
    _dataCallback = std::move(callback);
}

void AudioPlaybackDeviceEmulation::OnSync(Network::ISyncSource*, long, int)
{
    if (_state.load() == AudioDeviceState::Created || !_syncManager->IsStarted()) {
        return;
    }
    if (_bufferCallback) {
        if (_playbackBuffer) {
            // The client may have resized the buffer: every period is offered whole.
            const auto& memory = _playbackBuffer->GetBufferPtr();
            if (memory->GetMemoryPtr() != _periodData.get() || memory->GetDataSize() != _periodBytes) {
                memory->AttachMemoryToBuffer(_periodData.get(), _periodBytes, _periodBytes);
            }
            _playbackBuffer->SetAudioPositionCounter(_playbackPosition.load());
            // The same buffer object is offered every period, so a source that keeps it will see
            // its contents replaced.
            _bufferCallback(_playbackBuffer);
        }
    } else if (_dataCallback) {
        // The answered byte count is not used: the samples are discarded anyway, and a short fill
        // still counts as a full period in the position.
        _dataCallback(_periodData.get(), _periodBytes);
    }
    _playbackPosition.fetch_add(_periodFrames);
}

}  // namespace media
