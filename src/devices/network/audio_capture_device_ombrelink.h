#pragma once

#include "devices/audio_device.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/audio_device_ombrelink_side.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

class IAudioSystemInternal;

// The capture side of a network device. It has no thread: every audio cycle of the device model hands it
// the recorded planes (through the shared device, with its mutex held), and it passes the selected
// channels to the client in the client's format. Client callbacks must not call locking operations of
// this device or of its playback twin.
class AudioCaptureDeviceOmbrelink final : public IAudioCaptureDevice, public AudioDeviceOmbrelinkSide
{
public:
    explicit AudioCaptureDeviceOmbrelink(IAudioSystemInternal& audioSystem);
    // Deinitialises a device the client left initialised: the shared device must not keep a pointer to it.
    ~AudioCaptureDeviceOmbrelink() override;
    AudioCaptureDeviceOmbrelink(const AudioCaptureDeviceOmbrelink&) = delete;
    AudioCaptureDeviceOmbrelink& operator=(const AudioCaptureDeviceOmbrelink&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(settings); }
    void Deinit() override;
    ErrInfo Start() override { return _Start(); }
    void Stop() override { _StopDevice(); }
    bool Started() const override { return _Started(); }
    AudioDeviceState GetState() const override { return _LockedState(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _PeriodSize(); }
    std::uint32_t GetSampleFrequency() const override { return _SampleFrequency(); }

    void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override;
    void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetRecordPosition() const override { return _Position(); }

    // For the shared device, which holds the device mutex.
    void _RtpCallbackForCapture(const std::vector<float*>& inputs, std::uint64_t n);

private:
    void _InitSide(ErrInfo& err, AudioDeviceOmbrelink& device,
                   const AudioDeviceInitSettingsOmbrelink& settings,
                   const Ombrelink::DeviceInfoEx& info) override;
    std::uint32_t _SideChannels() const override { return _sharedDevice->_GetNumChansCapture(); }
    ErrInfo _StartSide(const AudioFormat& format, SampleCounter period,
                       std::unique_lock<std::mutex>& lock) override;
    void _StopSide(std::unique_lock<std::mutex>& lock) override;
    void _DeinitSide() override { _sharedDevice->DeinitCapture(); }

    std::function<void(AudioBufferPtr)> _capturedBufferCallback;
    std::function<void(unsigned char*, unsigned long)> _capturedDataCallback;
    AudioBufferPtr _audioBuffer;
    // The client buffer's interleaved layout as Start made it: a cycle gathers straight into its memory
    // while the buffer keeps that format and size (a buffer callback may change both), through the
    // buffer's own checks otherwise.
    const AudioFormat* _directFormat = nullptr;
    std::size_t _directBytes = 0;
    std::uint64_t _directFrames = 0;
    unsigned int _directBits = 0;
    bool _directIsFloat = false;
    std::vector<const void*> _channelPlanes;
};

}  // namespace media
