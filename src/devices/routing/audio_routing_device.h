#pragma once

#include "common/err_info.h"
#include "devices/audio_device.h"
#include "devices/audio_device_init_settings.h"
#include "devices/routing/audio_router.h"
#include "devices/routing/audio_routing_driver_info.h"
#include "media/buffers/audio_buffer.h"

#include <atomic>
#include <functional>
#include <memory>

namespace media {

class AudioRoutingDriver;
class IAudioSystemInternal;

// What the virtual devices of both directions share: the router they are attached to, their table entry,
// their settings, position and state. Init attaches the device to the router of the driver that owns its
// name; the router then calls it once per target period on the driver's mover thread, where the client's
// callbacks run. Device operations called from such a callback, on any device of the same driver, are
// refused: the thread they would wait for is their own.
template <typename Router, typename Device> class AudioRoutingDevice
{
public:
    virtual ~AudioRoutingDevice() = default;

    const AudioRoutingDeviceInfo& GetRoutingInfo() const { return _routingInfo; }

protected:
    explicit AudioRoutingDevice(IAudioSystemInternal& system) : _system(system) {}
    AudioRoutingDevice(const AudioRoutingDevice&) = delete;
    AudioRoutingDevice& operator=(const AudioRoutingDevice&) = delete;

    ErrInfo _Init(Device& device, const AudioDeviceInitSettings& settings);
    ErrInfo _Start(Device& device);
    void _Stop(Device& device, bool refuseOnMover);
    void _Deinit(Device& device, bool refuseOnMover);
    void _Clear();
    // On a mover thread: true unless the device belongs to another driver. A device of no driver may be
    // opening or closing on its own thread, so the call must not touch its router either.
    bool _OnOwnMover() const;
    std::uint32_t _SampleFrequency() const { return _router ? _router->GetInfo().SampleRate : 0; }
    std::uint32_t _PeriodSize() const { return _router ? _router->GetInfo().PeriodSizeSamples : 0; }
    // Wraps the router's memory for a buffer callback: count frames of bytes, at the current position.
    AudioBufferPtr& _WrapBuffer(float* frames, SampleCounter count, unsigned long bytes);

    IAudioSystemInternal& _system;
    Router* _router = nullptr;
    std::shared_ptr<AudioRoutingDriver> _driver;
    // The driver as an identity, for the audio-thread check that a callback may make on any device.
    std::atomic<const AudioRoutingDriver*> _owner{nullptr};
    AudioRoutingDeviceInfo _routingInfo;
    AudioDeviceInitSettings _settings;
    std::atomic<SampleCounter> _position{0};
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    AudioBufferPtr _buffer;
};

// A virtual playback device: its audio is mixed into the mapped channels of the target's periods.
class AudioPlaybackRoutingDevice final
    : public IAudioPlaybackDevice,
      public AudioRoutingDevice<AudioPlaybackRouter, AudioPlaybackRoutingDevice>
{
public:
    explicit AudioPlaybackRoutingDevice(IAudioSystemInternal& system);
    ~AudioPlaybackRoutingDevice() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(*this, settings); }
    void Deinit() override { _Deinit(*this, true); }
    ErrInfo Start() override { return _Start(*this); }
    void Stop() override { _Stop(*this, true); }
    bool Started() const override { return _state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _PeriodSize(); }
    std::uint32_t GetSampleFrequency() const override { return _SampleFrequency(); }
    void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override;
    // A routing device reports no completion and no state changes.
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetPlaybackPosition() const override { return _position.load(); }

    // Called by the router with its scratch: the frames the client produced, at most count.
    SampleCounter GetMediaData(float* frames, SampleCounter count);

private:
    std::function<unsigned long(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
};

// A virtual capture device: receives the mapped channels of every target period.
class AudioCaptureRoutingDevice final
    : public IAudioCaptureDevice,
      public AudioRoutingDevice<AudioCaptureRouter, AudioCaptureRoutingDevice>
{
public:
    explicit AudioCaptureRoutingDevice(IAudioSystemInternal& system);
    ~AudioCaptureRoutingDevice() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(*this, settings); }
    void Deinit() override { _Deinit(*this, true); }
    ErrInfo Start() override { return _Start(*this); }
    void Stop() override { _Stop(*this, true); }
    bool Started() const override { return _state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _PeriodSize(); }
    std::uint32_t GetSampleFrequency() const override { return _SampleFrequency(); }
    void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override;
    void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetRecordPosition() const override { return _position.load(); }

    // Called by the router with this device's routed period; false when the device is not started.
    bool PutMediaData(float* frames, SampleCounter count);

private:
    std::function<void(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
};

}  // namespace media
