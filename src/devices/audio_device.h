#pragma once

#include "common/err_info.h"
#include "devices/audio_device_init_settings.h"
#include "devices/audio_device_types.h"
#include "media/buffers/audio_buffer.h"
#include "media/media_position.h"

#include <cstdint>
#include <functional>

namespace media {

// A capture or playback device. Calling order: create, set the callbacks, Init, Start, ... Stop, Deinit,
// destroy. Callbacks run on the thread that drives the device, never on the caller's; set them before
// Start and not while started. Where both a buffer and a data callback are set, the buffer one is used.
class IAudioDevice
{
public:
    virtual ~IAudioDevice() = default;

    // Only in Created; Initialized on success.
    virtual ErrInfo Init(const AudioDeviceInitSettings& settings) = 0;
    // Stops a started device first; back to Created.
    virtual void Deinit() = 0;
    // Only in Initialized; Started on success.
    virtual ErrInfo Start() = 0;
    // Acts only when started; back to Initialized.
    virtual void Stop() = 0;
    virtual bool Started() const = 0;
    virtual AudioDeviceState GetState() const = 0;
    // The period in use, which may differ from the one asked for.
    virtual std::uint32_t GetActualPeriodSizeSamples() const = 0;
    virtual std::uint32_t GetSampleFrequency() const = 0;
};

class IAudioCaptureDevice : public IAudioDevice
{
public:
    // One period of interleaved PCM of the format per call.
    virtual void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) = 0;
    // The raw bytes of one period per call.
    virtual void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) = 0;
    // Accepted; no device of this system calls it.
    virtual void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)> callback) = 0;
    // Frames delivered since the last Start.
    virtual SampleCounter GetRecordPosition() const = 0;
};

class IAudioPlaybackDevice : public IAudioDevice
{
public:
    // One buffer of the format per period, to be filled.
    virtual void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) = 0;
    // Fills (data, bytes) with one period; answers the bytes supplied (fewer: the source ran dry).
    virtual void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) = 0;
    virtual void SetPlaybackCompleteCallback(std::function<void()> callback) = 0;
    // Accepted; no device of this system calls it.
    virtual void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)> callback) = 0;
    // Frames pulled since the last Start.
    virtual SampleCounter GetPlaybackPosition() const = 0;
};

}  // namespace media
