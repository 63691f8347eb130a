#pragma once

#include "common/err_info.h"
#include "devices/audio_device.h"
#include "devices/audio_device_types.h"
#include "devices/routing/audio_router.h"
#include "devices/routing/audio_routing_driver_info.h"
#include "rtp/clock/sync_manager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace media {

class IAudioSystem;

// A routing driver: one real device (the target) offered as a set of virtual devices over its channels.
// It follows its two routers: the first attached virtual device opens the target (or, without one, a
// loopback clock), the first started one starts it, the last stopped or detached one stops or closes it.
// Each target period is moved between the target and the routers on the target's thread; the mixed
// playback is looped back into the capture router.
class AudioRoutingDriver : public Network::ISyncTarget
{
public:
    // system opens the target devices; it must outlive the driver.
    AudioRoutingDriver(const AudioRoutingDriverInfo& info, IAudioSystem& system);
    ~AudioRoutingDriver() override;
    AudioRoutingDriver(const AudioRoutingDriver&) = delete;
    AudioRoutingDriver& operator=(const AudioRoutingDriver&) = delete;

    using DeviceFn = std::function<void(const AudioDeviceRef&)>;
    // Once per virtual device, in name order; driver type Routing.
    void EnumeratePlaybackDevices(const DeviceFn& fn) const { _playbackRouter.EnumerateDevices(fn); }
    void EnumerateCaptureDevices(const DeviceFn& fn) const { _captureRouter.EnumerateDevices(fn); }

    AudioPlaybackRouter& GetPlaybackRouter() { return _playbackRouter; }
    AudioCaptureRouter& GetCaptureRouter() { return _captureRouter; }
    const AudioRoutingDriverInfo& GetInfo() const { return _info; }
    AudioDeviceState GetState() const { return _state.load(); }

    // True on the thread that is moving a period of driver, where a client callback runs with a router's
    // data lock held: a device operation from there could wait on its own thread. Reads no driver state.
    static bool OnMoverThread(const AudioRoutingDriver* driver);
    // The driver whose period the calling thread is moving; null on other threads.
    static const AudioRoutingDriver* Moving();

    // The loopback clock's tick.
    void OnSync(Network::ISyncSource* source, long position, int step) override;

private:
    ErrInfo _OnRouterStateChanged();
    ErrInfo _Init();
    ErrInfo _Start();
    void _Stop();
    void _Deinit();
    void _PutMediaData(unsigned char* bytes, unsigned long length);
    unsigned long _GetMediaData(unsigned char* bytes, unsigned long length);

    const AudioRoutingDriverInfo _info;
    IAudioSystem& _system;
    AudioPlaybackRouter _playbackRouter;
    AudioCaptureRouter _captureRouter;
    std::unique_ptr<Network::ISyncManager> _clock;
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::vector<float> _period;
    IAudioDevice* _target = nullptr;
    std::unique_ptr<IAudioPlaybackDevice> _playbackTarget;
    std::unique_ptr<IAudioCaptureDevice> _captureTarget;
    std::mutex _lock;
};

}  // namespace media
