/*
 * Runs audio devices that need no hardware: the device's own sync manager calls OnSync, where
 * capture generates a sine tone and playback asks the client for data and drops it. Init checks
 * the format, lets the direction prepare itself in _InitSide and registers the device with the
 * clock. Start resets the position and starts the clock; Stop ends the clock first and then clears
 * the callbacks. The period sizes set by Init are what the ticks work with. If both kinds of
 * callback are set, the buffer callback is served and the data callback is not.
 */
#include "devices/emulated/audio_device_emulation.h"

#include "devices/iaudio_system.h"
#include "dsp/generators/sine_table.h"
#include "media/formats/audio_codec_type.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace media {

namespace {

const char* const kAudioDeviceEmulationSource = "src/devices/emulated/audio_device_emulation.cpp";

// Called from the constructor of each device, so starting or stopping one device leaves the clock
// of another alone.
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
    // Has to come before the size calculation, which looks up the sample width by codec type.
    if (!format.IsPcmAudioFormat()) {
        err.StrError(L"Cannot init: format is not PCM");
        return false;
    }
    // The period is handed out whole: its size must be representable.
    const std::uint64_t bytes = static_cast<std::uint64_t>(periodFrames) * format.GetNumberOfChannels() *
                                GetPcmFormatInfo(format.GetCodecType()).bytesPerSample;
    // The product is taken in 64 bits. 480 frames of 2 channels at 4 bytes make 3840 and pass;
    // 1,000,000,000 such frames make 8,000,000,000, which 32 bits would have wrapped to
    // 3,705,032,704.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        err.StrError(L"Cannot init: period is too large");
        return false;
    }
    periodBytes = static_cast<std::uint32_t>(bytes);
    return true;
}

// Copies the fields common to all devices. The capture device adds its tone itself, since its
// target is the larger emulation record. A new common field must be added here or the devices will
// not see it.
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

// ---- Shared

AudioDeviceEmulation::AudioDeviceEmulation(const wchar_t* noCallback)
    : _noCallback(noCallback), _syncManager(CreateDeviceClock())
{}

// Works from Created only, so a second Init needs a Deinit first. A refused format or side leaves
// the state at Created, and Init can be tried again. At 48000 Hz and 480 frames the clock has to
// tick 100 times a second.
ErrInfo AudioDeviceEmulation::_Init(const AudioDeviceInitSettings& settings)
{
    ErrInfo err("Init", kAudioDeviceEmulationSource, __LINE__);
    if (_state.load() != AudioDeviceState::Created) {
        err.StrError(L"Cannot init: state is not Created");
        return err;
    }
    std::uint32_t periodBytes = 0;
    if (!CheckFormat(settings.Format, settings.PeriodReqSizeSamples, err, periodBytes) ||
        !_InitSide(settings, periodBytes, err)) {
        return err;
    }
    _periodFrames = settings.PeriodReqSizeSamples;
    _periodBytes = periodBytes;
    // Stored after the sizes: a thread that reads Initialized from the atomic also sees the sizes
    // written before it.
    _state.store(AudioDeviceState::Initialized);

    _syncManager->AddTarget(this);
    err = _syncManager->SetSyncFreq(static_cast<int>(settings.Format.GetSampleFrequency()),
                                    static_cast<int>(_periodFrames));
    return err;
}

void AudioDeviceEmulation::_Deinit()
{
    if (_syncManager->IsStarted()) {
        _Stop();
    }
    // In any state: taking away a device that is no target does nothing.
    _syncManager->DelTarget(this).Silent();
    // _Stop has already turned Started into Initialized, so a running device ends at Created as
    // well.
    if (_state.load() == AudioDeviceState::Initialized) {
        std::lock_guard lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo AudioDeviceEmulation::_Start()
{
    ErrInfo err("Start", kAudioDeviceEmulationSource, __LINE__);
    if (_state.load() != AudioDeviceState::Initialized) {
        err.StrError(L"Cannot start: not initialized");
        return err;
    }
    // Also catches a restart after Stop without setting the callbacks again.
    if (!_HasCallback()) {
        err.StrError(_noCallback);
        return err;
    }
    // Position and playback buffer must be ready before the clock starts, because the first tick
    // may come before Start returns.
    _position.store(0);
    _PrepareStart();
    err = _syncManager->Start();
    if (!err) {
        _Stop();
        return err;
    }
    // A tick can run before this store. That is why _Ticking tests for a state other than Created
    // instead of waiting for Started.
    std::lock_guard lock(_stateMutex);
    _state.store(AudioDeviceState::Started);
    return err;
}

// Does nothing while the clock is not running, so callbacks set before the first Start survive a
// Stop. Afterwards the device is Initialized and can start again without Init.
void AudioDeviceEmulation::_Stop()
{
    if (!_syncManager->IsStarted()) {
        return;
    }
    // The clock's thread has ended when this returns: no tick sees the callbacks go.
    _syncManager->Stop().Silent();
    std::lock_guard lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    _ForgetCallbacks();
}

// ---- Capture

AudioCaptureDeviceEmulation::AudioCaptureDeviceEmulation(IAudioSystemInternal& system)
    : AudioDeviceEmulation(L"Cannot start: data callback not set"), _system(system),
      _generator(std::make_unique<AUDIO_SIN_GEN>())
{}

// Deinit belongs in the destructor of the final class: it can reach _ForgetCallbacks, which is
// pure virtual in the base and no longer the device's own once the base destructor runs.
AudioCaptureDeviceEmulation::~AudioCaptureDeviceEmulation()
{
    Deinit();
}

bool AudioCaptureDeviceEmulation::_InitSide(const AudioDeviceInitSettings& settings,
                                            std::uint32_t periodBytes, ErrInfo& err)
{
    // A record in the settings replaces the configured tone as a whole; the two are not mixed
    // field by field.
    const SinusGeneratorInfo sine = settings.ToEmulation() ? settings.ToEmulation()->SinusGeneratorInfo
                                                           : _system.GetInitInfo().SinusGeneratorInfo;
    // Checked before _settings is touched, so a refusal keeps the earlier settings.
    if (sine.Frequency == 0) {
        err.StrError(L"SinGenInfo.Frequency=0");
        return false;
    }
    CopyBaseSettings(settings, _settings);
    _settings.SinusGeneratorInfo = sine;
    _generator->SetFrequency(_settings.Format.GetSampleFrequency(), sine.Frequency);
    _generator->SetGainDB(sine.GainDb);

    _sampleBits = GetPcmFormatInfo(_settings.Format.GetCodecType()).bitsPerSample;
    _format = _settings.Format.Clone();
    // Sized once here, so that the ticks never allocate for the data sink.
    _dataBuffer.assign(periodBytes, 0);
    return true;
}

void AudioCaptureDeviceEmulation::_ForgetCallbacks()
{
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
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

void AudioCaptureDeviceEmulation::_Generate(unsigned char* out)
{
    const PcmFormatInfo& pcm = GetPcmFormatInfo(_settings.Format.GetCodecType());
    const unsigned channels = _settings.Format.GetNumberOfChannels();
    const bool isFloat = pcm.isFloat;
    if (pcm.isPlanar) {
        // Every channel carries the same tone: make one plane and copy it.
        _generator->GetSinusData(out, _periodFrames, 1, _sampleBits, isFloat, 1u);
        const size_t plane = static_cast<size_t>(_periodFrames) * pcm.bytesPerSample;
        // With 480 frames of 4 bytes a plane is 1920 bytes: channel 1 is copied to offset 1920,
        // and two channels fill the 3840 bytes of the period.
        for (unsigned c = 1; c < channels; ++c) {
            std::memcpy(out + c * plane, out, plane);
        }
    } else {
        _generator->GetSinusData(out, _periodFrames, channels, _sampleBits, isFloat, ~0u);
    }
    // Turns each sample round in place, so bytes 56 34 12 become 12 34 56. The loop ends exactly
    // on the last sample, as the period is a whole number of samples.
    if (pcm.isMsbFirst && pcm.bytesPerSample > 1) {
        for (size_t i = 0; i < _periodBytes; i += pcm.bytesPerSample) {
            std::reverse(out + i, out + i + pcm.bytesPerSample);
        }
    }
}

void AudioCaptureDeviceEmulation::OnSync(Network::ISyncSource*, long, int)
{
    if (!_Ticking()) {
        return;
    }
    if (_bufferCallback) {
        // A new buffer for each tick, because it is moved to the client, who may keep it.
        AudioBufferPtr buffer = AudioBuffer::Allocate(_format, static_cast<SampleCounter>(_periodFrames));
        // _Generate writes _periodBytes bytes, so a buffer of another size is not filled. That
        // period is dropped.
        if (buffer && buffer->GetDataSize() == _periodBytes) {
            buffer->SetAudioPositionCounter(_position.load());
            _Generate(buffer->GetMemoryPtr());
            _bufferCallback(std::move(buffer));
        }
    } else if (_dataCallback) {
        _dataBuffer.resize(_periodBytes);
        _Generate(_dataBuffer.data());
        // The pointer is good for the duration of the call only: the next tick writes over the
        // same memory.
        _dataCallback(_dataBuffer.data(), _periodBytes);
    }
    // Moves on even when nothing was delivered, so the position follows the clock: 0, 480, 960 for
    // periods of 480 frames.
    _position.fetch_add(_periodFrames);
}

// ---- Playback

AudioPlaybackDeviceEmulation::AudioPlaybackDeviceEmulation()
    : AudioDeviceEmulation(L"Cannot start: source callback not set")
{}

AudioPlaybackDeviceEmulation::~AudioPlaybackDeviceEmulation()
{
    Deinit();
}

bool AudioPlaybackDeviceEmulation::_InitSide(const AudioDeviceInitSettings& settings,
                                             std::uint32_t periodBytes, ErrInfo&)
{
    _periodData = std::make_unique<unsigned char[]>(periodBytes);
    CopyBaseSettings(settings, _settings);
    return true;
}

void AudioPlaybackDeviceEmulation::_PrepareStart()
{
    // Done at Start and not at Init, because the callback may be set between the two.
    if (_bufferCallback) {
        // Through void*: the typed overload would take the byte counts for frame counts.
        _playbackBuffer = AudioBuffer::AllocateAndAttachMemory(
            _settings.Format, static_cast<void*>(_periodData.get()), static_cast<unsigned long>(_periodBytes),
            static_cast<unsigned long>(_periodBytes));
    }
}

void AudioPlaybackDeviceEmulation::_ForgetCallbacks()
{
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
    _playbackBuffer = {};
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
    if (!_Ticking()) {
        return;
    }
    if (_bufferCallback) {
        if (_playbackBuffer) {
            // The client may have resized the buffer: every period is offered whole.
            const auto& memory = _playbackBuffer->GetBufferPtr();
            if (memory->GetMemoryPtr() != _periodData.get() || memory->GetDataSize() != _periodBytes) {
                memory->AttachMemoryToBuffer(_periodData.get(), _periodBytes, _periodBytes);
            }
            _playbackBuffer->SetAudioPositionCounter(_position.load());
            // Passed as a copy of the pointer, since the same buffer and memory are offered again
            // on the next tick.
            _bufferCallback(_playbackBuffer);
        }
    } else if (_dataCallback) {
        // The returned count is not used: the data is discarded, and the position advances by a
        // whole period however much was supplied.
        _dataCallback(_periodData.get(), _periodBytes);
    }
    _position.fetch_add(_periodFrames);
}

}  // namespace media
