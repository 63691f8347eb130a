/*
 * Runs one device model on behalf of up to two sides, capture and playback, and routes its audio
 * cycles to them. The first side's Init creates the model and fixes ports and cycle sizes; a later
 * side only joins it. Start and Stop reach the model only when the other side's state does not
 * already keep it running, and the last Deinit takes the model out under the device mutex, then
 * ends it without that mutex. The sides are held as raw pointers and asked for their state, so
 * they must deinitialise before they are destroyed.
 */
#include "devices/network/audio_device_ombrelink.h"

#include "common/time/clock.h"
#include "devices/network/audio_capture_device_ombrelink.h"
#include "devices/network/audio_playback_device_ombrelink.h"
#include "devices/network/ombrelink_discovery.h"
#include "net/net_manager_interfaces.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace media {

namespace {

const char* const kOmbrelinkFile = "src/devices/network/audio_device_ombrelink.cpp";

constexpr std::uint16_t kQm2ControlPort = 8000;
constexpr std::uint16_t kOtherControlPort = 5000;

// Rounds up to whole cycles: 100 samples with p = 48 give 147 / 48 = 3, and x = 0 gives 0. p must
// not be 0, and x + p - 1 must fit in 32 bits.
std::uint32_t CeilDiv(std::uint32_t x, std::uint32_t p)
{
    return (x + p - 1) / p;
}

// A side that is completing still needs audio cycles, so it counts as running when the other side
// stops.
bool Running(AudioDeviceState state)
{
    return state == AudioDeviceState::Started || state == AudioDeviceState::Completing;
}

}  // namespace

bool AudioDeviceOmbrelinkStartInfo::MakeMaskCheckNumChans(
    std::uint32_t numDeviceChans, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges)
{
    // The mask has 32 bits, so a client can have at most 32 channels however many the device
    // offers.
    const std::uint32_t c = numChannels;
    if (c == 0 || c > 32 || c > numDeviceChans) {
        return false;
    }
    if (ranges.empty()) {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case. For c = 3 the mask
        // is (1 << 3) - 1 = 7, device channels 0 to 2.
        channelMask = c == 32 ? 0xFFFFFFFFu : (1u << c) - 1;
        return true;
    }
    channelMask = 0;
    std::uint32_t counted = 0;
    for (const auto& [first, last] : ranges) {
        // Walked in 64 bits: a last of 0xFFFFFFFF must not wrap the loop.
        for (std::uint64_t i = first; i <= last; ++i) {
            // Leaving at the first channel out of range keeps the shift below defined and ends the
            // walk early for a huge last.
            if (i >= 32 || i >= numDeviceChans) {
                return false;
            }
            const std::uint32_t bit = 1u << i;
            // Overlapping ranges count a channel once: (0, 1) and (1, 2) give mask 7 and counted
            // 3, which fits numChannels = 3 but not 4. A range whose first is above its last adds
            // nothing.
            if ((channelMask & bit) == 0) {
                channelMask |= bit;
                ++counted;
            }
        }
    }
    return counted == c;
}

AudioDeviceOmbrelink::AudioDeviceOmbrelink(std::shared_ptr<Network::INetManager> jsonNetManager,
                                           std::shared_ptr<Network::INetManager> rtpNetManager)
    : _jsonNetManager(std::move(jsonNetManager)), _rtpNetManager(std::move(rtpNetManager))
{
    // Placeholder values: _InitDevice sets these fields again before a model can be started with
    // them.
    _startSettings.host_rtp_port = 0;
    _startSettings.buffer_cycles = 20;
    _startSettings.delay_cycles = 10;
    _startSettings.own_playback_buffers = true;
}

AudioDeviceOmbrelink::~AudioDeviceOmbrelink()
{
    if (_playbackDevice != nullptr) {
        DeinitPlayback();
        ErrInfo("~AudioDeviceOmbrelink", kOmbrelinkFile, __LINE__)
            .StrError(L"Destruct 'AudioDeviceOmbrelink' object with opened playback device");
    }
    if (_captureDevice != nullptr) {
        DeinitCapture();
        ErrInfo("~AudioDeviceOmbrelink", kOmbrelinkFile, __LINE__)
            .StrError(L"Destruct 'AudioDeviceOmbrelink' object with opened capture device");
    }
    // A model still present deinitialises itself in its destructor.
}

std::unique_ptr<Ombrelink::IDevice> AudioDeviceOmbrelink::CreateModel(Ombrelink::DeviceType type)
{
    if (!_jsonNetManager || !_rtpNetManager) {
        return nullptr;
    }
    std::unique_ptr<Ombrelink::IDevice> model =
        Ombrelink::CreateDevice(type, *_jsonNetManager, *_rtpNetManager);
    // A stopped exchange releases its RTP manager later on a thread of its own: the reactor must outlive
    // that even when this object has gone.
    if (auto* base = dynamic_cast<Ombrelink::DeviceBase*>(model.get())) {
        base->SetRtpReactorKeepAlive(_rtpNetManager);
    }
    return model;
}

ErrInfo AudioDeviceOmbrelink::InitCapture(const AudioDeviceInitSettingsOmbrelink& settings,
                                          const Ombrelink::DeviceInfoEx& info,
                                          AudioCaptureDeviceOmbrelink* capture)
{
    ErrInfo err("InitCapture", kOmbrelinkFile, __LINE__);
    // The side must still be in Created here, so it may move on to Initialized only after this
    // call has succeeded.
    if (capture == nullptr || capture->_GetState() != AudioDeviceState::Created) {
        return err.StrError(L"Ombrelink device already initialized");
    }
    err = _InitDevice(settings, info);
    if (!err.IsOk()) {
        return err;
    }
    // Registered only after _InitDevice has succeeded, so a failed Init leaves no pointer to the
    // side behind. From here on cycles can reach it as soon as the model runs.
    _captureDevice = capture;
    return err;
}

ErrInfo AudioDeviceOmbrelink::InitPlayback(const AudioDeviceInitSettingsOmbrelink& settings,
                                           const Ombrelink::DeviceInfoEx& info,
                                           AudioPlaybackDeviceOmbrelink* playback)
{
    ErrInfo err("InitPlayback", kOmbrelinkFile, __LINE__);
    if (playback == nullptr || playback->_GetState() != AudioDeviceState::Created) {
        return err.StrError(L"Ombrelink device already initialized");
    }
    err = _InitDevice(settings, info);
    if (!err.IsOk()) {
        return err;
    }
    _playbackDevice = playback;
    return err;
}

ErrInfo AudioDeviceOmbrelink::_InitDevice(const AudioDeviceInitSettingsOmbrelink& settings,
                                          const Ombrelink::DeviceInfoEx& info)
{
    ErrInfo err("_InitDevice", kOmbrelinkFile, __LINE__);
    // An existing model means the other side came first. Both must name the same device, and the
    // remaining settings of the second side are ignored.
    if (_device) {
        // The first side's ports and sizes stay in force.
        if (settings.Name != _device->GetDeviceId()) {
            return err.StrError(L"Init parameters playback/capture mismatch for Ombrelink device");
        }
        return err;
    }
    std::unique_ptr<Ombrelink::IDevice> model = CreateModel(info.type);
    if (!model) {
        return err.StrError(L"Cannot create Ombrelink device");
    }
    Ombrelink::DeviceInitSettings init;
    init.device_address = info.device_addr.ToStringWithoutPort();
    init.device_port = info.type == Ombrelink::DeviceType::QM2 ? kQm2ControlPort : kOtherControlPort;
    init.host_address = info.host_addr.ToStringWithoutPort();
    // Without a configured port, a 16-bit clock hash is scaled into a range: 0 gives 30000, 32768
    // gives 33999 and 65535 gives 37998. The product stays below 2^32, so the 32-bit arithmetic
    // does not wrap.
    init.host_port =
        settings.JsonPort != 0
            ? settings.JsonPort
            : static_cast<std::uint16_t>(30000 + ((std::uint32_t{hrt::GetClockHash16()} * 7999) >> 16));
    ErrInfo modelErr = model->Init(init);
    if (!modelErr.IsOk()) {
        return modelErr;
    }
    // The model is stored only once its Init has succeeded. After a failure _device stays null,
    // and the next Init starts afresh.
    _device = std::move(model);
    _hostAddress = init.host_address;
    _sampleFrequency = _device->GetSampleFreq();
    _periodSizeSamples = _device->GetNumCycleSamples();
    // Two planes are counted for each channel the model reports. _RtpCallbackForLibCommon skips a
    // side when the number of planes in a cycle differs from these totals.
    _numChansPlayback = 2 * _device->GetNumPlaybackChannels();
    _numChansCapture = 2 * _device->GetNumRecordChannels();

    // A model that reports a cycle length of 0 must not cause a division by zero below.
    const std::uint32_t p = _periodSizeSamples != 0 ? _periodSizeSamples : 1;
    _startSettings.own_playback_buffers = false;
    _startSettings.host_rtp_port =
        settings.RtpPort != 0 ? settings.RtpPort : static_cast<std::uint16_t>(init.host_port + 2);
    // The delay is at least 2 cycles and the buffer at least 2 cycles more than the delay. With p
    // = 64, a period request of 100 samples gives a delay of 2; a buffer size of 100 also gives 2,
    // which is raised to 4.
    _startSettings.delay_cycles = std::max<std::uint32_t>(CeilDiv(settings.PeriodReqSizeSamples, p), 2);
    _startSettings.buffer_cycles = CeilDiv(settings.BufferSizeSamples, p);
    if (_startSettings.buffer_cycles <= _startSettings.delay_cycles + 1) {
        _startSettings.buffer_cycles = _startSettings.delay_cycles + 2;
    }
    // A cycle that is in flight when the last holder lets go keeps the object until it returns.
    std::weak_ptr<AudioDeviceOmbrelink> weak = weak_from_this();
    // An object not owned by a shared_ptr has no weak reference to lock. The callback then uses
    // this directly, and the object must outlive every cycle of the model.
    if (weak.expired()) {
        _startSettings.audio_callback = [this](const std::vector<float*>& inputs,
                                               std::vector<float*>& outputs, std::uint32_t n) {
            _RtpCallbackForLibCommon(inputs, outputs, n);
        };
    } else {
        _startSettings.audio_callback = [weak](const std::vector<float*>& inputs,
                                               std::vector<float*>& outputs, std::uint32_t n) {
            if (std::shared_ptr<AudioDeviceOmbrelink> self = weak.lock()) {
                self->_RtpCallbackForLibCommon(inputs, outputs, n);
            }
        };
    }
    _startSettings.capture_buffers_callback = nullptr;
    return err;
}

ErrInfo AudioDeviceOmbrelink::StartCapture(std::unique_lock<std::mutex>& deviceLock)
{
    if (!_device || _captureDevice == nullptr) {
        return ErrInfo("StartCapture", kOmbrelinkFile, __LINE__)
            .StrError(L"Ombrelink capture device must be initialized first");
    }
    // Playback already has the model running, so there is nothing to start: the same cycles carry
    // the inputs too.
    if (_playbackDevice != nullptr && _playbackDevice->_GetState() == AudioDeviceState::Started) {
        return ErrInfo("StartCapture", kOmbrelinkFile, __LINE__);
    }
    return _StartModel(deviceLock);
}

ErrInfo AudioDeviceOmbrelink::StartPlayback(std::unique_lock<std::mutex>& deviceLock)
{
    if (!_device || _playbackDevice == nullptr) {
        return ErrInfo("StartPlayback", kOmbrelinkFile, __LINE__)
            .StrError(L"Ombrelink playback device must be initialized first");
    }
    if (_captureDevice != nullptr && _captureDevice->_GetState() == AudioDeviceState::Started) {
        return ErrInfo("StartPlayback", kOmbrelinkFile, __LINE__);
    }
    return _StartModel(deviceLock);
}

void AudioDeviceOmbrelink::StopCapture(std::unique_lock<std::mutex>& deviceLock)
{
    // The side must still report a running state when it calls this, so it may change its state
    // only after the call returns.
    if (_captureDevice == nullptr || !Running(_captureDevice->_GetState())) {
        ErrInfo("StopCapture", kOmbrelinkFile, __LINE__).StrError(L"Ombrelink device not started");
        return;
    }
    // The model serves both sides and goes on until the other one has stopped or completed.
    if (_playbackDevice != nullptr && Running(_playbackDevice->_GetState())) {
        return;
    }
    _StopModel(deviceLock);
}

void AudioDeviceOmbrelink::StopPlayback(std::unique_lock<std::mutex>& deviceLock)
{
    if (_playbackDevice == nullptr || !Running(_playbackDevice->_GetState())) {
        ErrInfo("StopPlayback", kOmbrelinkFile, __LINE__).StrError(L"Ombrelink playback device not started");
        return;
    }
    if (_captureDevice != nullptr && Running(_captureDevice->_GetState())) {
        return;
    }
    _StopModel(deviceLock);
}

// The operation mutex keeps the model and the start settings as they are while deviceMutex is let go of.
ErrInfo AudioDeviceOmbrelink::_StartModel(std::unique_lock<std::mutex>& deviceLock)
{
    Ombrelink::IDevice* model = _device.get();
    // Copied while deviceMutex is still held, so the model does not read the shared settings once
    // the mutex is open.
    const Ombrelink::DeviceStartSettings settings = _startSettings;
    deviceLock.unlock();
    ErrInfo err = model->Start(settings);
    deviceLock.lock();
    return err;
}

void AudioDeviceOmbrelink::_StopModel(std::unique_lock<std::mutex>& deviceLock)
{
    Ombrelink::IDevice* model = _device.get();
    if (model == nullptr) {
        return;
    }
    deviceLock.unlock();
    model->Stop();
    // The caller's lock must be held again on return, since the caller goes on to change state
    // that cycles read.
    deviceLock.lock();
}

// The unregistration happens under deviceMutex, so that no cycle calls into a side being deinitialised.
void AudioDeviceOmbrelink::DeinitCapture()
{
    // Declared outside the locked block so that the model outlives it: _EndModel waits for cycles
    // that may themselves be waiting for deviceMutex.
    std::unique_ptr<Ombrelink::IDevice> model;
    {
        std::lock_guard lock(_deviceMutex);
        if (_captureDevice == nullptr || _captureDevice->_GetState() != AudioDeviceState::Initialized) {
            ErrInfo("DeinitCapture", kOmbrelinkFile, __LINE__).StrError(L"Ombrelink device not initialized");
            return;
        }
        // The model goes only if playback is not registered or has not got past Created. Otherwise
        // model stays null, _EndModel does nothing, and playback carries on undisturbed.
        if (_playbackDevice == nullptr || _playbackDevice->_GetState() == AudioDeviceState::Created) {
            model = _DeinitDevice();
        }
        _captureDevice = nullptr;
    }
    _EndModel(std::move(model));
}

void AudioDeviceOmbrelink::DeinitPlayback()
{
    std::unique_ptr<Ombrelink::IDevice> model;
    {
        std::lock_guard lock(_deviceMutex);
        if (_playbackDevice == nullptr || _playbackDevice->_GetState() != AudioDeviceState::Initialized) {
            ErrInfo("DeinitPlayback", kOmbrelinkFile, __LINE__).StrError(L"Ombrelink device not initialized");
            return;
        }
        // The same rule as in DeinitCapture with the sides exchanged: an initialised capture side
        // keeps the model.
        if (_captureDevice == nullptr || _captureDevice->_GetState() == AudioDeviceState::Created) {
            model = _DeinitDevice();
        }
        _playbackDevice = nullptr;
    }
    _EndModel(std::move(model));
}

// The model may still be delivering cycles when it is taken out here. With _periodSizeSamples at
// 0, _RtpCallbackForLibCommon turns away any cycle that has samples, before it reaches a side or
// replaces _playbackInFlight.
std::unique_ptr<Ombrelink::IDevice> AudioDeviceOmbrelink::_DeinitDevice()
{
    std::unique_ptr<Ombrelink::IDevice> model = std::move(_device);
    _ResetStartSettings();
    _hostAddress.clear();
    _sampleFrequency = 0;
    _periodSizeSamples = 0;
    _numChansPlayback = 0;
    _numChansCapture = 0;
    return model;
}

// The order matters: audio is stopped, the last sender is waited for, the model is destroyed, and
// only then is the buffer it was sending from released. The wait is limited to five seconds, after
// which the timeout is reported and the teardown continues.
void AudioDeviceOmbrelink::_EndModel(std::unique_ptr<Ombrelink::IDevice> model)
{
    if (!model) {
        return;
    }
    model->Stop();
    // A cycle that was sending from the playback planes when the audio stopped ends before they go.
    if (auto* base = dynamic_cast<Ombrelink::DeviceBase*>(model.get())) {
        if (!base->WaitRtpReleased(std::chrono::seconds(5))) {
            ErrInfo("_EndModel", kOmbrelinkFile, __LINE__)
                .StrError(L"Ombrelink device audio did not end in time");
        }
    }
    model->Deinit();
    model.reset();
    // Moved out under the mutex but released after it, so that freeing the buffer does not hold up
    // a caller waiting for deviceMutex.
    AudioBufferPtr inFlight;
    {
        std::lock_guard lock(_deviceMutex);
        inFlight = std::move(_playbackInFlight);
    }
}

void AudioDeviceOmbrelink::_ResetStartSettings()
{
    _startSettings.host_rtp_port = 0;
    _startSettings.buffer_cycles = 0;
    _startSettings.delay_cycles = 0;
    _startSettings.audio_callback = nullptr;
    _startSettings.capture_buffers_callback = nullptr;
}

std::uint32_t AudioDeviceOmbrelink::GetSampleFrequency()
{
    // Client callbacks run with this non-recursive mutex held, so calling this from one would
    // deadlock. The result is 0 while there is no model.
    std::lock_guard lock(_deviceMutex);
    return _sampleFrequency;
}

std::uint32_t AudioDeviceOmbrelink::GetActualPeriodSizeSamples()
{
    std::lock_guard lock(_deviceMutex);
    return _periodSizeSamples;
}

void AudioDeviceOmbrelink::_RtpCallbackForLibCommon(const std::vector<float*>& inputs,
                                                    std::vector<float*>& outputs, std::uint64_t n)
{
    std::lock_guard lock(_deviceMutex);
    // Buffers and delays are sized for whole cycles, so a cycle of any other length is dropped for
    // both sides.
    if (n != _periodSizeSamples) {
        return;
    }
    if (_captureDevice != nullptr && inputs.size() == _numChansCapture) {
        _captureDevice->_RtpCallbackForCapture(inputs, n);
    }
    // The previous cycle has finished sending: its planes may go. The same buffer cycle after cycle is
    // kept without touching its count (a copy of the pointer costs the media library's user count too).
    const AudioBufferPtr* sent = nullptr;
    if (_playbackDevice != nullptr && outputs.size() == _numChansPlayback) {
        sent = _playbackDevice->_RtpCallbackForPlayback(outputs, n);
    }
    // sent points to a buffer pointer that belongs to the playback side, so it is read before
    // deviceMutex is released. A null means nothing was handed over in this cycle, and the buffer
    // kept from the previous one is let go.
    if (sent == nullptr) {
        _playbackInFlight.reset();
    } else if (_playbackInFlight.get() != sent->get()) {
        _playbackInFlight = *sent;
    }
}

std::int32_t AudioDeviceOmbrelink::GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                              const Ombrelink::DeviceInfoEx& info,
                                                              AudioDeviceType type)
{
    std::uint64_t maxChannels = 0;
    if (type == AudioDeviceType::Playback) {
        // Multiplied in 64 bits, so a large count in info cannot wrap to a small limit.
        maxChannels = 2ull * info.outputs;
    } else if (type == AudioDeviceType::Capture) {
        maxChannels = 2ull * info.inputs;
    } else {
        return -1;
    }
    for (size_t i = 0; i < formats.size(); ++i) {
        const AudioFormat& format = formats[i];
        // With sample_freq = 48000 and 4 outputs, playback allows 8 channels. From PCM formats of
        // 44100 Hz stereo, 48000 Hz with 10 channels and 48000 Hz stereo, the first fails on rate
        // and the second on channels, so the result is 2.
        if ((info.sample_freq == 0 || format.GetSampleFrequency() == info.sample_freq) &&
            format.GetNumberOfChannels() <= maxChannels && format.IsPcmAudioFormat()) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

}  // namespace media
