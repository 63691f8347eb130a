#pragma once

#include "devices/audio_device.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/audio_device_ombrelink_side.h"
#include "dsp/sample_types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

class IAudioSystemInternal;

// The playback side of a network device. Every audio cycle of the device model asks it (through the
// shared device, with its mutex held) for one period from the client, which it converts to float planes
// and hands to the model on the selected device channels. A client that falls short ends the stream:
// the last period goes out zero-padded and the device is Completing. Client callbacks must not call
// locking operations of this device or of its capture twin.
class AudioPlaybackDeviceOmbrelink final : public IAudioPlaybackDevice, public AudioDeviceOmbrelinkSide
{
public:
    explicit AudioPlaybackDeviceOmbrelink(IAudioSystemInternal& audioSystem);
    // Deinitialises a device the client left initialised: the shared device must not keep a pointer to it.
    ~AudioPlaybackDeviceOmbrelink() override;
    AudioPlaybackDeviceOmbrelink(const AudioPlaybackDeviceOmbrelink&) = delete;
    AudioPlaybackDeviceOmbrelink& operator=(const AudioPlaybackDeviceOmbrelink&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(settings); }
    void Deinit() override;
    ErrInfo Start() override { return _Start(); }
    void Stop() override { _StopDevice(); }
    bool Started() const override { return _Started(); }
    AudioDeviceState GetState() const override { return _LockedState(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _PeriodSize(); }
    std::uint32_t GetSampleFrequency() const override { return _SampleFrequency(); }

    void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override;
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetPlaybackPosition() const override { return _Position(); }

    // For the shared device, which holds the device mutex.
    // Answers the buffer whose planes it put into outputs (null when none): they must live until the
    // model has sent them. The pointer is to this side's own buffer, valid under the device mutex.
    const AudioBufferPtr* _RtpCallbackForPlayback(std::vector<float*>& outputs, std::uint64_t n);

private:
    void _InitSide(ErrInfo& err, AudioDeviceOmbrelink& device,
                   const AudioDeviceInitSettingsOmbrelink& settings,
                   const Ombrelink::DeviceInfoEx& info) override;
    std::uint32_t _SideChannels() const override { return _sharedDevice->_GetNumChansPlayback(); }
    ErrInfo _StartSide(const AudioFormat& format, SampleCounter period,
                       std::unique_lock<std::mutex>& lock) override;
    void _StopSide(std::unique_lock<std::mutex>& lock) override;
    void _DeinitSide() override { _sharedDevice->DeinitPlayback(); }

    std::function<void(AudioBufferPtr)> _playbackBufferCallback;
    std::function<unsigned long(unsigned char*, unsigned long)> _playbackDataCallback;
    // One period in 32-bit float planar: its planes are what the model sends.
    AudioBufferPtr _floatBuffer;
    // One period in the client's format; none when that is float planar already.
    AudioBufferPtr _clientBuffer;
    // Bytes of one frame of the buffer the client fills.
    std::size_t _targetFrameBytes = 1;
    // The client buffer's layout as Start made it: a cycle converts straight from its memory while the
    // buffer keeps that format and its one period (a buffer callback may change both), through the
    // buffer's own checks otherwise.
    const AudioFormat* _directFormat = nullptr;
    std::uint64_t _directFrames = 0;
    unsigned int _directBits = 0;
    bool _directIsFloat = false;
    dsp::AudioChannelPlacement _directPlacement = dsp::AudioChannelPlacement::Interleaved;
};

}  // namespace media
