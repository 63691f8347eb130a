/*
 * Runs the part of a network audio device's life that capture and playback have in common. Init
 * acquires the shared device by name and lets the direction register itself, Start checks the
 * stored request against the device and calls the direction's start hook, and Deinit stops what
 * still runs and gives the device back. Where both mutexes of the shared device are needed, the
 * operation mutex is taken before the device mutex. A set _sharedDevice is the sign that Init
 * succeeded, so the later calls test it before they lock anything.
 */
#include "devices/network/audio_device_ombrelink_side.h"

#include "devices/iaudio_system.h"

namespace media {

namespace {

const char* const kOmbrelinkSideSource = "src/devices/network/audio_device_ombrelink_side.cpp";

}  // namespace

AudioDeviceOmbrelinkSide::AudioDeviceOmbrelinkSide(IAudioSystemInternal& audioSystem, const Texts& texts)
    : _audioSystem(audioSystem), _texts(texts)
{}

ErrInfo AudioDeviceOmbrelinkSide::_Init(const AudioDeviceInitSettings& base)
{
    ErrInfo err("Init", kOmbrelinkSideSource, __LINE__);
    const AudioDeviceInitSettingsOmbrelink* settings = base.ToOmbrelink();
    if (settings == nullptr) {
        return err.StrError(L"Invalid init settings struct, must be AudioDeviceInitSettingsOmbrelink");
    }
    OmbrelinkDeviceInfo acquired = _audioSystem.AcquireOmbrelinkDevice(settings->Name);
    if (!acquired.device || !acquired.info) {
        return err.StrError(L"Invalid Ombrelink device Name: " + settings->Name +
                            L" (cannot find device info)");
    }
    {
        // Both mutexes stay held until the state is written, so no cycle sees a side that is
        // registered but half filled in. _Start and _Stop lock in the same order; the reverse
        // order could deadlock.
        std::lock_guard operation(acquired.device->_GetOperationMutex());
        std::lock_guard lock(acquired.device->_GetDeviceMutex());
        _InitSide(err, *acquired.device, *settings, *acquired.info);
        if (err.IsOk()) {
            _deviceName = settings->Name;
            _sharedDevice = acquired.device;
            _startInfo = {};
            _startInfo.sampleFrequency = settings->Format.GetSampleFrequency();
            _startInfo.codecType = settings->Format.GetCodecType();
            _startInfo.numChannels = settings->Format.GetNumberOfChannels();
            // A selection that does not fit is reported by Start.
            if (!_startInfo.MakeMaskCheckNumChans(_SideChannels(), settings->ChannelRanges)) {
                _startInfo.channelMask = 0;
            }
            _state = AudioDeviceState::Initialized;
            return err;
        }
    }
    // Reached only when _InitSide filled err. The members are still untouched then, and the braces
    // above have unlocked both mutexes before the device is given back.
    _audioSystem.ReleaseOmbrelinkDevice(settings->Name);
    return err;
}

ErrInfo AudioDeviceOmbrelinkSide::_Start()
{
    ErrInfo err("Start", kOmbrelinkSideSource, __LINE__);
    // This test has to precede the locks, because the mutexes belong to the shared device.
    if (!_sharedDevice) {
        return err.StrError(_texts.notInitialized);
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    // Started and Completing are refused too, so a second Start needs a Stop first.
    if (_state != AudioDeviceState::Initialized) {
        return err.StrError(_texts.notInitialized);
    }
    if (_startInfo.sampleFrequency != _sharedDevice->_GetSampleFrequency()) {
        return err.StrError(L"Ombrelink device does not support requested sample frequency");
    }
    // Zero is the mark Init leaves when the requested channel ranges do not fit this direction.
    if (_startInfo.channelMask == 0) {
        return err.StrError(_texts.channelsMismatch);
    }
    // Without a PCM client buffer every cycle would be dropped while the device looked started.
    const AudioFormat format(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChannels);
    if (!format.IsPcmAudioFormat()) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    const auto period = static_cast<SampleCounter>(_sharedDevice->_GetActualPeriodSizeSamples());
    if (ErrInfo started = _StartSide(format, period, lock); !started.IsOk()) {
        return started;
    }
    // Set only after the hook succeeded: a failed start leaves the state at Initialized, and Start
    // can be tried again.
    _position = 0;
    _state = AudioDeviceState::Started;
    return err;
}

void AudioDeviceOmbrelinkSide::_StopDevice()
{
    if (!_sharedDevice) {
        ErrInfo("Stop", kOmbrelinkSideSource, __LINE__).StrError(_texts.notInitialized);
        return;
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    _Stop();
}

// Shared by _StopDevice and _Deinit, which hold the operation mutex already, so it must not be
// locked again here.
void AudioDeviceOmbrelinkSide::_Stop()
{
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    _StopSide(lock);
    _state = AudioDeviceState::Initialized;
}

bool AudioDeviceOmbrelinkSide::_Deinit()
{
    if (!_sharedDevice) {
        ErrInfo("Deinit", kOmbrelinkSideSource, __LINE__).StrError(L"Ombrelink device not initialized");
        return false;
    }
    {
        std::lock_guard operation(_sharedDevice->_GetOperationMutex());
        const AudioDeviceState state = _state;
        // Completing counts as running: the client has run short, but the direction still has to
        // be stopped.
        if (state == AudioDeviceState::Started || state == AudioDeviceState::Completing) {
            _Stop();
        }
        // Takes the device mutex itself, so that no cycle calls into this side while it is unregistered.
        _DeinitSide();
    }
    // Needs _deviceName, so it comes before the clear, and it runs after the operation mutex is
    // unlocked, while _sharedDevice still keeps the device alive.
    _audioSystem.ReleaseOmbrelinkDevice(_deviceName);
    _deviceName.clear();
    _startInfo = {};
    _state = AudioDeviceState::Created;
    _position = 0;
    _sharedDevice.reset();
    return true;
}

bool AudioDeviceOmbrelinkSide::_Started() const
{
    if (!_sharedDevice) {
        return false;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _state == AudioDeviceState::Started;
}

AudioDeviceState AudioDeviceOmbrelinkSide::_LockedState() const
{
    if (!_sharedDevice) {
        return AudioDeviceState::Created;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _state;
}

std::uint32_t AudioDeviceOmbrelinkSide::_PeriodSize() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _sharedDevice->_GetActualPeriodSizeSamples();
}

std::uint32_t AudioDeviceOmbrelinkSide::_SampleFrequency() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _sharedDevice->_GetSampleFrequency();
}

SampleCounter AudioDeviceOmbrelinkSide::_Position() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _position;
}

}  // namespace media
