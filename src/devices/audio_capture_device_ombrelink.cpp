/*
 * Records through a device object that it acquires from the audio system and that runs the actual
 * stream. Init registers this side with the device and keeps the client's format and channel mask;
 * Start checks them against the device and prepares the buffer; each cycle then arrives in
 * _RtpCallbackForCapture, which gathers the selected channels and calls the client. A set
 * _sharedDevice marks the time between Init and Deinit. Two mutexes of that device are used, the
 * operation mutex around whole Init, Start, Stop and Deinit sequences and the device mutex around
 * the state, taken in that order.
 */
#include "devices/audio_capture_device_ombrelink.h"

#include "devices/iaudio_system.h"
#include "dsp/gather.h"
#include "media/audio_codec_type.h"

#include <mutex>
#include <utility>

namespace media {

namespace {

const char* const kSourceFile = "src/devices/audio_capture_device_ombrelink.cpp";

}  // namespace

AudioCaptureDeviceOmbrelink::AudioCaptureDeviceOmbrelink(IAudioSystemInternal& audioSystem)
    : _audioSystem(audioSystem)
{}

AudioCaptureDeviceOmbrelink::~AudioCaptureDeviceOmbrelink()
{
    // Deinit reports an error when there is no device, so an object that was never initialised
    // skips it.
    if (_sharedDevice) {
        Deinit();
    }
}

// A successful Init keeps the acquired device until Deinit. When the device has no inputs or
// InitCapture fails, it is handed back below, after both mutexes are released, and the members
// stay unchanged.
ErrInfo AudioCaptureDeviceOmbrelink::Init(const AudioDeviceInitSettings& base)
{
    ErrInfo err("Init", kSourceFile, __LINE__);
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
        std::lock_guard operation(acquired.device->_GetOperationMutex());
        std::lock_guard lock(acquired.device->_GetDeviceMutex());
        if (acquired.info->inputs == 0) {
            err.StrError(L"This Ombrelink device cannot record");
        } else {
            err = acquired.device->InitCapture(*settings, *acquired.info, this);
        }
        if (err.IsOk()) {
            _deviceName = settings->Name;
            _sharedDevice = acquired.device;
            _startInfo = {};
            _startInfo.sampleFrequency = settings->Format.GetSampleFrequency();
            _startInfo.codecType = settings->Format.GetCodecType();
            _startInfo.numChannels = settings->Format.GetNumberOfChannels();
            // A selection that does not fit is reported by Start.
            if (!_startInfo.MakeMaskCheckNumChans(_sharedDevice->_GetNumChansCapture(),
                                                  settings->ChannelRanges)) {
                // An empty mask stands for a selection that does not fit; Init still succeeds.
                _startInfo.channelMask = 0;
            }
            _state = AudioDeviceState::Initialized;
            return err;
        }
    }
    _audioSystem.ReleaseOmbrelinkDevice(settings->Name);
    return err;
}

// Makes the checks and the allocation before it starts the stream, so a refusal leaves the device
// and this object's state unchanged. The state turns Started last, when the fields that the cycle
// callback reads are filled.
ErrInfo AudioCaptureDeviceOmbrelink::Start()
{
    ErrInfo err("Start", kSourceFile, __LINE__);
    if (!_sharedDevice) {
        return err.StrError(L"Ombrelink capture device not initialized");
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    if (_state != AudioDeviceState::Initialized) {
        return err.StrError(L"Ombrelink capture device not initialized");
    }
    // No resampling happens here, so the rate given to Init must equal the one the device has now.
    if (_startInfo.sampleFrequency != _sharedDevice->_GetSampleFrequency()) {
        return err.StrError(L"Ombrelink device does not support requested sample frequency");
    }
    if (_startInfo.channelMask == 0) {
        return err.StrError(L"Number of channels mismatch for capture on Ombrelink device");
    }
    // Without a PCM buffer every cycle would be dropped while the device looked started.
    const AudioFormat format(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChannels);
    if (!format.IsPcmAudioFormat()) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    const std::uint32_t p = _sharedDevice->_GetActualPeriodSizeSamples();
    // One device period long, so that a full cycle fits.
    AudioBufferPtr buffer = AudioBuffer::Allocate(format, static_cast<SampleCounter>(p));
    if (!buffer) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    err = _sharedDevice->StartCapture(lock);
    if (!err.IsOk()) {
        return err;
    }
    _audioBuffer = std::move(buffer);
    const PcmFormatInfo& layout = GetPcmFormatInfo(format.GetCodecType());
    // Null for planar formats, which sends their cycles through the general gather path in the
    // callback.
    _directFormat = layout.isPlanar ? nullptr : _audioBuffer->GetAudioFormatPtr().get();
    // For 16-bit stereo a frame has 4 bytes, so a period of 256 frames gives 1024.
    _directBytes = static_cast<std::size_t>(p) * format.GetPcmFrameSize();
    _directFrames = p;
    _directBits = layout.bitsPerSample;
    _directIsFloat = layout.isFloat;
    // One slot for each client channel, sized here so that the callback fills it without
    // allocating.
    _channelPlanes.assign(_startInfo.numChannels, nullptr);
    _recordPosition = 0;
    _state = AudioDeviceState::Started;
    return err;
}

void AudioCaptureDeviceOmbrelink::Stop()
{
    if (!_sharedDevice) {
        ErrInfo("Stop", kSourceFile, __LINE__).StrError(L"Ombrelink capture device not initialized");
        return;
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    _Stop();
}

// Expects the caller to hold the operation mutex, as Stop and Deinit do, and takes the device
// mutex itself. The buffer goes after StopCapture, and the callback checks for both the state and
// the buffer.
void AudioCaptureDeviceOmbrelink::_Stop()
{
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    _sharedDevice->StopCapture(lock);
    _state = AudioDeviceState::Initialized;
    _audioBuffer.reset();
    _directFormat = nullptr;
    _channelPlanes.clear();
}

// Stops a running capture first, then unregisters, and releases the device by name after the
// operation mutex is free. _sharedDevice is reset last because its mutexes are used until then.
void AudioCaptureDeviceOmbrelink::Deinit()
{
    if (!_sharedDevice) {
        ErrInfo("Deinit", kSourceFile, __LINE__).StrError(L"Ombrelink device not initialized");
        return;
    }
    {
        std::lock_guard operation(_sharedDevice->_GetOperationMutex());
        const AudioDeviceState state = _state;
        if (state == AudioDeviceState::Started || state == AudioDeviceState::Completing) {
            _Stop();
        }
        // Takes the device mutex itself, so that no cycle calls into this side while it is unregistered.
        _sharedDevice->DeinitCapture();
    }
    _audioSystem.ReleaseOmbrelinkDevice(_deviceName);
    _deviceName.clear();
    _startInfo = {};
    _state = AudioDeviceState::Created;
    _recordPosition = 0;
    // The callbacks are dropped too, so a client must set them again before it records after
    // another Init.
    _capturedBufferCallback = nullptr;
    _capturedDataCallback = nullptr;
    _sharedDevice.reset();
}

bool AudioCaptureDeviceOmbrelink::Started() const
{
    if (!_sharedDevice) {
        return false;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _state == AudioDeviceState::Started;
}

// Without a device there is no mutex to lock, and the answer is the state before Init.
AudioDeviceState AudioCaptureDeviceOmbrelink::GetState() const
{
    if (!_sharedDevice) {
        return AudioDeviceState::Created;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _state;
}

std::uint32_t AudioCaptureDeviceOmbrelink::GetActualPeriodSizeSamples() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    // This is the shared device's period, the same value Start sizes its buffer with; before Init
    // the answer is 0.
    return _sharedDevice->_GetActualPeriodSizeSamples();
}

std::uint32_t AudioCaptureDeviceOmbrelink::GetSampleFrequency() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _sharedDevice->_GetSampleFrequency();
}

void AudioCaptureDeviceOmbrelink::SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _capturedBufferCallback = std::move(callback);
}

void AudioCaptureDeviceOmbrelink::SetCapturedDataCallback(
    std::function<void(unsigned char*, unsigned long)> callback)
{
    _capturedDataCallback = std::move(callback);
}

SampleCounter AudioCaptureDeviceOmbrelink::GetRecordPosition() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _recordPosition;
}

// Handles one cycle of n frames, with one float plane for each device channel in inputs. A cycle
// is dropped, and the position stays, while the capture is not started, has no callback or has no
// buffer.
void AudioCaptureDeviceOmbrelink::_RtpCallbackForCapture(const std::vector<float*>& inputs, std::uint64_t n)
{
    if (_state != AudioDeviceState::Started || (!_capturedBufferCallback && !_capturedDataCallback) ||
        !_audioBuffer) {
        return;
    }
    size_t k = 0;
    // Packs the selected channels in ascending order. Mask 0b1010 with two client channels puts
    // inputs[1] in plane 0 and inputs[3] in plane 1. Bits beyond the inputs are skipped, and the
    // loop stops when the planes are full.
    for (std::uint32_t i = 0; i < 32 && k < _channelPlanes.size(); ++i) {
        if ((_startInfo.channelMask & (1u << i)) != 0 && i < inputs.size()) {
            _channelPlanes[k++] = inputs[i];
        }
    }
    // With fewer inputs than client channels, the remaining slots would be null or left over from
    // an earlier cycle, so nothing is converted.
    if (k < _channelPlanes.size()) {
        return;
    }
    const auto frames = static_cast<SampleCounter>(n);
    // The client receives this same buffer and may change it, so the direct conversion is used
    // just while its format object and data size are those of Start and the cycle fits in the
    // allocated period. Otherwise the buffer does the gathering itself.
    if (_directFormat != nullptr && n <= _directFrames &&
        _audioBuffer->GetAudioFormatPtr().get() == _directFormat &&
        _audioBuffer->GetDataSize() == _directBytes) {
        dsp::ConvertGatherChannelsToInterleave(
            _audioBuffer->GetMemoryPtr(), _directBits, _directIsFloat, 0, _channelPlanes.data(), 32, true, 0,
            static_cast<unsigned long>(n), static_cast<unsigned int>(_channelPlanes.size()));
    } else {
        _audioBuffer->GatherAudioToBuffer(0, _channelPlanes.data(), 32, true, 0, frames);
    }
    // The buffer callback wins when both are set. Its position is that of the first frame in the
    // buffer, because the counter moves on after the call: cycles of 256 frames carry 0, 256, 512.
    if (_capturedBufferCallback) {
        _audioBuffer->SetAudioPositionCounter(_recordPosition);
        _capturedBufferCallback(_audioBuffer);
    } else {
        _capturedDataCallback(_audioBuffer->GetMemoryPtr(),
                              static_cast<unsigned long>(_audioBuffer->GetDataSize()));
    }
    _recordPosition += frames;
}

}  // namespace media
