/*
 * Takes playback and capture devices through Created, Initialized and Started, and passes periods
 * between a router's memory and the client's callback. Init looks the driver up by name, holds it
 * through a shared pointer, checks the format and registers the device with the router of its
 * direction; Start and Stop switch it there, and Deinit undoes Init. While started, GetMediaData
 * and PutMediaData run on the mover thread and share the buffer, position and state with the
 * control calls, so position and state are atomic. An ErrInfo tests true on success throughout.
 */
#include "devices/routing/audio_routing_device.h"

#include "devices/iaudio_system.h"
#include "devices/routing/audio_routing_driver.h"
#include "media/formats/audio_codec_type.h"

#include <algorithm>

namespace media {

namespace {

const char* const kAudioRoutingDeviceSource = "src/devices/routing/audio_routing_device.cpp";

const wchar_t* const kOnMoverThread = L"called from a callback on the routing driver's audio thread";

// The unnamed pointer only selects the overload, so the shared template reaches the router of its
// own direction without a branch.
AudioPlaybackRouter& RouterOf(AudioRoutingDriver& driver, AudioPlaybackRoutingDevice*)
{
    return driver.GetPlaybackRouter();
}

AudioCaptureRouter& RouterOf(AudioRoutingDriver& driver, AudioCaptureRoutingDevice*)
{
    return driver.GetCaptureRouter();
}

}  // namespace

// A failed Init leaves the device in Created: the early returns come before a driver is kept, and
// the later failures go through _Clear, so Init can be called again.
template <typename Router, typename Device>
ErrInfo AudioRoutingDevice<Router, Device>::_Init(Device& device, const AudioDeviceInitSettings& settings)
{
    ErrInfo err("Init", kAudioRoutingDeviceSource, __LINE__);
    if (_state.load() != AudioDeviceState::Created) {
        return err.StrError(L"Cannot init: state is not Created");
    }
    _router = nullptr;
    std::shared_ptr<AudioRoutingDriver> driver = _system.GetRoutingDriver(settings.Name);
    if (!driver) {
        return err.StrError(L"Cannot init: Can not get audio router");
    }
    // Asks about the driver just found instead of using _OnOwnMover: _owner is still null here,
    // and that test would also refuse a callback that opens a device of another driver.
    if (AudioRoutingDriver::OnMoverThread(driver.get())) {
        return err.StrError(std::wstring(L"Cannot init: ") + kOnMoverThread);
    }
    _driver = driver;
    _owner.store(driver.get());
    _router = &RouterOf(*driver, &device);

    _settings.Name = settings.Name;
    _settings.Format = settings.Format;
    _settings.BufferSizeSamples = settings.BufferSizeSamples;
    _settings.PeriodReqSizeSamples = settings.PeriodReqSizeSamples;
    _settings.KeepRequestedPeriod = settings.KeepRequestedPeriod;
    _settings.RealtimeThread = settings.RealtimeThread;

    const AudioFormat& format = _settings.Format;
    err = _router->GetRoutingDeviceInfo(_settings.Name, _routingInfo);
    if (err) {
        // Samples are not converted on the way to the client, so the format has to match exactly.
        // With an entry of 2 channels on a 48000 Hz router, only interleaved PCM32Float with 2
        // channels at 48000 Hz passes. StrError turns err into a failure, which the next test
        // relies on.
        if (!format.IsPcmInterleavedAudioFormat()) {
            err.StrError(L"Incorrect format");
        } else if (format.GetNumberOfChannels() != _routingInfo.NumChannels) {
            err.StrError(L"Incorrect number of channels");
        } else if (format.GetCodecType() != AudioCodecType::PCM32Float) {
            err.StrError(L"Incorrect AudioCodecType");
        } else if (format.GetSampleFrequency() != _router->GetInfo().SampleRate) {
            err.StrError(L"Incorrect sample rate");
        }
    }
    if (err) {
        // Made here, on the caller's thread, so that the periods only re-point it.
        if (!_buffer) {
            _buffer = AudioBuffer::Allocate(format);
        }
        // Comes after the settings, routing entry and buffer are complete, because it makes the
        // device known to the router, whose thread reads them.
        err = _router->InitDevice(device);
    }
    if (!err) {
        _Clear();
        return err;
    }
    _state.store(AudioDeviceState::Initialized);
    return err;
}

template <typename Router, typename Device> ErrInfo AudioRoutingDevice<Router, Device>::_Start(Device& device)
{
    ErrInfo err("Start", kAudioRoutingDeviceSource, __LINE__);
    if (_state.load() != AudioDeviceState::Initialized) {
        return err.StrError(L"Cannot start: state is not Initialized");
    }
    if (_OnOwnMover()) {
        return err.StrError(std::wstring(L"Cannot start: ") + kOnMoverThread);
    }
    // Has to precede the Started store below, since from then on the mover thread adds to this
    // counter.
    _position.store(0);
    err = _router->StartDevice(device);
    if (err) {
        // Until this store the period methods turn every call away, so a period delivered during
        // StartDevice is neither shown to the client nor counted.
        _state.store(AudioDeviceState::Started);
    }
    return err;
}

// Does nothing unless the device is started, so repeated calls are harmless. A refused call leaves
// the device Started.
template <typename Router, typename Device>
void AudioRoutingDevice<Router, Device>::_Stop(Device& device, bool refuseOnMover)
{
    if (_state.load() != AudioDeviceState::Started) {
        return;
    }
    if (refuseOnMover && _OnOwnMover()) {
        ErrInfo err("Stop", kAudioRoutingDeviceSource, __LINE__);
        err.StrError(std::wstring(L"Cannot stop: ") + kOnMoverThread);
        return;
    }
    if (_router) {
        _router->StopDevice(device);
    }
    // Driver, settings and buffer are kept, so Start can follow without a new Init.
    _state.store(AudioDeviceState::Initialized);
}

template <typename Router, typename Device>
void AudioRoutingDevice<Router, Device>::_Deinit(Device& device, bool refuseOnMover)
{
    if (refuseOnMover && _OnOwnMover()) {
        if (_state.load() != AudioDeviceState::Created) {
            ErrInfo err("Deinit", kAudioRoutingDeviceSource, __LINE__);
            err.StrError(std::wstring(L"Cannot deinit: ") + kOnMoverThread);
        }
        return;
    }
    // The mover check is already settled, hence false. This brings Started down to Initialized, so
    // the test below covers both states.
    _Stop(device, false);
    if (_state.load() == AudioDeviceState::Initialized) {
        // Detach first: _Clear may drop the last reference to the driver, and the router pointer
        // is gone after it.
        _router->DeinitDevice(device);
        _state.store(AudioDeviceState::Created);
        _Clear();
    }
}

template <typename Router, typename Device> bool AudioRoutingDevice<Router, Device>::_OnOwnMover() const
{
    const AudioRoutingDriver* moving = AudioRoutingDriver::Moving();
    if (moving == nullptr) {
        return false;
    }
    const AudioRoutingDriver* owner = _owner.load();
    // On driver A's mover thread, a device of A or of no driver gives true and a device of B gives
    // false.
    return owner == nullptr || owner == moving;
}

// Pointers to the driver and its router are cleared before the shared pointer that keeps the
// driver alive. The client's callbacks stay set for a later Init.
template <typename Router, typename Device> void AudioRoutingDevice<Router, Device>::_Clear()
{
    _router = nullptr;
    _owner.store(nullptr);
    _driver.reset();
    _routingInfo = AudioRoutingDeviceInfo{};
    _settings = AudioDeviceInitSettings{};
    // Its format is that of this opening.
    _buffer = {};
}

// Returns the one reusable buffer, or a null one that the caller must test. The position is that
// of the period's first frame: after two full periods of 480 frames it is 960. The memory belongs
// to the router, and the next period re-points the buffer.
template <typename Router, typename Device>
AudioBufferPtr& AudioRoutingDevice<Router, Device>::_WrapBuffer(float* frames, SampleCounter count,
                                                                unsigned long bytes)
{
    if (_buffer) {
        _buffer->GetBufferPtr()->AttachMemoryToBuffer(frames, bytes, bytes);
        _buffer->SetPcmSampleSize(count, false);
        _buffer->SetAudioPositionCounter(_position.load());
    }
    return _buffer;
}

// The template's bodies are in this source file, so both directions are instantiated here for
// other sources to link against.
template class AudioRoutingDevice<AudioPlaybackRouter, AudioPlaybackRoutingDevice>;
template class AudioRoutingDevice<AudioCaptureRouter, AudioCaptureRoutingDevice>;

// ---- Playback

AudioPlaybackRoutingDevice::AudioPlaybackRoutingDevice(IAudioSystemInternal& system)
    : AudioRoutingDevice(system)
{}

AudioPlaybackRoutingDevice::~AudioPlaybackRoutingDevice()
{
    // Never left attached: the router would call a destroyed device.
    _Deinit(*this, false);
}

// Stored without a lock and read on the mover thread, so set it before Start.
void AudioPlaybackRoutingDevice::SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _bufferCallback = std::move(callback);
}

void AudioPlaybackRoutingDevice::SetPlaybackDataCallback(
    std::function<unsigned long(unsigned char*, unsigned long)> callback)
{
    _dataCallback = std::move(callback);
}

SampleCounter AudioPlaybackRoutingDevice::GetMediaData(float* frames, SampleCounter count)
{
    if (_state.load() != AudioDeviceState::Started || count <= 0) {
        return 0;
    }
    // Four bytes per float sample. With 2 channels a frame is 8 bytes and 480 frames are 3840
    // bytes; a data callback that returns 1920 has produced 240 frames, and a partial frame is cut
    // off. An entry without channels gives 0, which the data branch tests before dividing.
    const unsigned long frameBytes = static_cast<unsigned long>(_routingInfo.NumChannels) * 4;
    const unsigned long bytes = static_cast<unsigned long>(count) * frameBytes;
    SampleCounter produced = 0;
    if (_bufferCallback) {
        AudioBufferPtr& buffer = _WrapBuffer(frames, count, bytes);
        if (!buffer) {
            return 0;
        }
        _bufferCallback(buffer);
        // The client reports how much it filled through the buffer's own sample count, as the
        // callback returns nothing.
        produced = buffer->GetNumPcmSamples();
    } else if (_dataCallback && frameBytes != 0) {
        produced = static_cast<SampleCounter>(_dataCallback(reinterpret_cast<unsigned char*>(frames), bytes) /
                                              frameBytes);
    }
    // A client that claims more than it was given would have the router mix past the period.
    produced = std::clamp<SampleCounter>(produced, 0, count);
    // Counts the frames the client delivered, so the position falls behind the router's periods
    // when the client runs short.
    _position.fetch_add(produced);
    return produced;
}

// ---- Capture

AudioCaptureRoutingDevice::AudioCaptureRoutingDevice(IAudioSystemInternal& system)
    : AudioRoutingDevice(system)
{}

AudioCaptureRoutingDevice::~AudioCaptureRoutingDevice()
{
    // Done here because in the base destructor the derived part, with its callbacks, would already
    // be gone while the router could still call it.
    _Deinit(*this, false);
}

void AudioCaptureRoutingDevice::SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _bufferCallback = std::move(callback);
}

void AudioCaptureRoutingDevice::SetCapturedDataCallback(
    std::function<void(unsigned char*, unsigned long)> callback)
{
    _dataCallback = std::move(callback);
}

// True means the device was started and took the period, even if no callback is set; the position
// advances all the same.
bool AudioCaptureRoutingDevice::PutMediaData(float* frames, SampleCounter count)
{
    if (count <= 0 || frames == nullptr || _state.load() != AudioDeviceState::Started) {
        return false;
    }
    const unsigned long bytes =
        static_cast<unsigned long>(count) * _settings.Format.GetNumberOfChannels() * 4;
    if (_bufferCallback) {
        if (AudioBufferPtr& buffer = _WrapBuffer(frames, count, bytes)) {
            _bufferCallback(buffer);
        }
    } else if (_dataCallback) {
        _dataCallback(reinterpret_cast<unsigned char*>(frames), bytes);
    }
    _position.fetch_add(count);
    return true;
}

}  // namespace media
