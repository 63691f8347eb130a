#pragma once

#include "common/err_info.h"
#include "devices/audio_device_init_settings.h"
#include "devices/audio_device_types.h"
#include "devices/network/audio_device_ombrelink.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace media {

class IAudioSystemInternal;

// What the capture and the playback side of a network device share: acquiring the shared device by name,
// the channel selection, the state and position, and the order of Init, Start, Stop and Deinit under the
// shared device's operation and device mutexes. The hooks do the direction's own part, with the locks
// held as the shared device asks for them.
class AudioDeviceOmbrelinkSide
{
public:
    AudioDeviceOmbrelinkSide(const AudioDeviceOmbrelinkSide&) = delete;
    AudioDeviceOmbrelinkSide& operator=(const AudioDeviceOmbrelinkSide&) = delete;

    // For the shared device, which holds the device mutex.
    AudioDeviceState _GetState() const { return _state.load(std::memory_order_relaxed); }

protected:
    // The texts that differ between the two directions.
    struct Texts
    {
        const wchar_t* notInitialized;
        const wchar_t* channelsMismatch;
    };

    AudioDeviceOmbrelinkSide(IAudioSystemInternal& audioSystem, const Texts& texts);
    virtual ~AudioDeviceOmbrelinkSide() = default;

    ErrInfo _Init(const AudioDeviceInitSettings& settings);
    ErrInfo _Start();
    void _StopDevice();
    // False (logged) when the device was not initialised; the caller then keeps its callbacks.
    bool _Deinit();
    bool _Started() const;
    AudioDeviceState _LockedState() const;
    std::uint32_t _PeriodSize() const;
    std::uint32_t _SampleFrequency() const;
    SampleCounter _Position() const;

    // Registers the side with the shared device, or fills err; both mutexes are held.
    virtual void _InitSide(ErrInfo& err, AudioDeviceOmbrelink& device,
                           const AudioDeviceInitSettingsOmbrelink& settings,
                           const Ombrelink::DeviceInfoEx& info) = 0;
    // The device channels of this direction; the device mutex is held.
    virtual std::uint32_t _SideChannels() const = 0;
    // Makes the period buffers for format and starts this direction; both mutexes are held through lock.
    virtual ErrInfo _StartSide(const AudioFormat& format, SampleCounter period,
                               std::unique_lock<std::mutex>& lock) = 0;
    // Stops this direction and lets its buffers go; both mutexes are held through lock.
    virtual void _StopSide(std::unique_lock<std::mutex>& lock) = 0;
    // Unregisters the side; the operation mutex is held.
    virtual void _DeinitSide() = 0;

    IAudioSystemInternal& _audioSystem;
    std::shared_ptr<AudioDeviceOmbrelink> _sharedDevice;
    AudioDeviceOmbrelinkStartInfo _startInfo;
    // Written under the device mutex; atomic because Deinit reads it without.
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    // Frames delivered or pulled since the last Start.
    SampleCounter _position = 0;

private:
    // Caller holds the operation mutex.
    void _Stop();

    const Texts _texts;
    std::wstring _deviceName;
};

}  // namespace media
