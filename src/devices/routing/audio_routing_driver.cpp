/*
 * Moves audio between a target device and the two routers, one period at a time. The pace comes
 * from the target's data callback or, for device type Undefined, from a sync clock that calls
 * OnSync. The routers report state changes, and the driver opens, starts, stops or closes its
 * target or clock to follow the higher of their states, under _lock. A playback or clock period is
 * mixed by the playback router and then also given to the capture router, so capture devices hear
 * the mix; a capture target's period goes to the capture router alone.
 */
#include "devices/routing/audio_routing_driver.h"

#include "devices/iaudio_system.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_i2s.h"
#include "media/formats/audio_codec_type.h"

#include <algorithm>
#include <cstring>

namespace media {

namespace {

const char* const kAudioRoutingDriverSource = "src/devices/routing/audio_routing_driver.cpp";

// The driver whose period this thread is moving, if any.
thread_local const AudioRoutingDriver* t_moving = nullptr;

// Marks the current thread as moving a period of the given driver. The destructor restores the
// former mark on every way out, so a nested scope leaves the outer one intact.
class MovingScope
{
public:
    explicit MovingScope(const AudioRoutingDriver* driver) : _previous(t_moving) { t_moving = driver; }
    ~MovingScope() { t_moving = _previous; }
    MovingScope(const MovingScope&) = delete;
    MovingScope& operator=(const MovingScope&) = delete;

private:
    const AudioRoutingDriver* _previous;
};

}  // namespace

AudioRoutingDriver::AudioRoutingDriver(const AudioRoutingDriverInfo& info, IAudioSystem& system)
    : _info(info), _system(system),
      _playbackRouter(info.RoutingDeviceName, info.RouterInfo, info.PlaybackRoutingDevicesInfo),
      _captureRouter(info.RoutingDeviceName, info.RouterInfo, info.CaptureRoutingDevicesInfo)
{
    // The reported state is ignored, because the decision needs both routers; the handler reads
    // them itself.
    _playbackRouter.SetStateCallback([this](AudioDeviceState) { return _OnRouterStateChanged(); });
    _captureRouter.SetStateCallback([this](AudioDeviceState) { return _OnRouterStateChanged(); });
}

AudioRoutingDriver::~AudioRoutingDriver()
{
    // The routers outlive their devices; what is still open goes without being stopped by hand (a
    // target or clock stops itself when destroyed).
    _playbackTarget.reset();
    _captureTarget.reset();
    _target = nullptr;
    _clock.reset();
}

bool AudioRoutingDriver::OnMoverThread(const AudioRoutingDriver* driver)
{
    // Without the null test, a null driver would match any thread that is moving nothing, since
    // its mark is null too.
    return driver != nullptr && t_moving == driver;
}

const AudioRoutingDriver* AudioRoutingDriver::Moving()
{
    return t_moving;
}

// Follows the higher of the two router states. With playback Started and capture Initialized the
// driver runs; once playback falls back to Initialized, the target is stopped but stays open; when
// both are Created, it is closed.
ErrInfo AudioRoutingDriver::_OnRouterStateChanged()
{
    std::lock_guard lock(_lock);
    // Read inside the lock, so that of two concurrent changes the later one acts on the current
    // states.
    const AudioDeviceState playback = _playbackRouter.GetState();
    const AudioDeviceState capture = _captureRouter.GetState();
    const AudioDeviceState state = _state.load();
    ErrInfo err("_OnRouterStateChanged", kAudioRoutingDriverSource, __LINE__);
    if (playback == AudioDeviceState::Started || capture == AudioDeviceState::Started) {
        if (state == AudioDeviceState::Created) {
            err = _Init();
            if (!err) {
                return err;
            }
        }
        // Loaded again because _Init may just have changed it. A driver that is already Started
        // passes through without a second start.
        if (_state.load() == AudioDeviceState::Initialized) {
            err = _Start();
        }
        return err;
    }
    if (playback == AudioDeviceState::Initialized || capture == AudioDeviceState::Initialized) {
        if (state == AudioDeviceState::Created) {
            return _Init();
        }
        if (state == AudioDeviceState::Started) {
            _Stop();
        }
        return err;
    }
    if (state != AudioDeviceState::Created) {
        _Deinit();
    }
    return err;
}

// Target and clock stay in local owners until they are ready, so a failure releases them on return
// and the driver remains in Created.
ErrInfo AudioRoutingDriver::_Init()
{
    ErrInfo err("_Init", kAudioRoutingDriverSource, __LINE__);
    const AudioRouterInfo& router = _info.RouterInfo;
    if (_state.load() != AudioDeviceState::Created) {
        return err.StrError(L"Cannot init: state is not Created");
    }
    if (router.NumChannels == 0) {
        return err.StrError(L"Invalid number of channels");
    }
    if (router.SampleRate == 0) {
        return err.StrError(L"Invalid sample rate");
    }
    if (router.PeriodSizeSamples == 0) {
        return err.StrError(L"Invalid period size samples");
    }
    if (router.BufferSizeSamples == 0) {
        return err.StrError(L"Invalid buffer size samples");
    }
    // Sized before the target opens: its thread may move a period as soon as Init returns.
    _period.assign(static_cast<size_t>(router.PeriodSizeSamples) * router.NumChannels, 0.0f);

    if (_info.DeviceType == AudioDeviceType::Undefined) {
        // No device sets the pace here, so the clock gets the router's rate and period: 480
        // samples at 48000 Hz, for instance, make a period of 10 ms.
        std::unique_ptr<Network::ISyncManager> clock =
            Network::RtpFactory::CreateSyncManager(ComponentInfo{L"AudioLoopbackDriver.Sync"}, true);
        clock->AddTarget(this);
        err = clock->SetSyncFreq(static_cast<int>(router.SampleRate),
                                 static_cast<int>(router.PeriodSizeSamples));
        if (!err) {
            return err;
        }
        _clock = std::move(clock);
    } else {
        const bool playback = _info.DeviceType == AudioDeviceType::Playback;
        // Only the driver type is taken from the system's default device of this direction; the
        // device itself is opened by the configured target name.
        const AudioDriverType driverType = _system.GetDefaultDeviceRef(_info.DeviceType).DriverType;
        std::unique_ptr<AudioDeviceInitSettings> settings = _system.CreateAudioDeviceInitStruc(driverType);
        if (!settings) {
            return err.StrError(L"Invalid driver type");
        }
        std::unique_ptr<IAudioPlaybackDevice> playbackTarget;
        std::unique_ptr<IAudioCaptureDevice> captureTarget;
        // A plain alias, so the steps common to both directions need no branch. One of the two
        // owners above holds the device.
        IAudioDevice* target = nullptr;
        if (playback) {
            playbackTarget = _system.CreateAudioPlaybackDevice(driverType);
            target = playbackTarget.get();
        } else {
            captureTarget = _system.CreateAudioCaptureDevice(driverType);
            target = captureTarget.get();
        }
        if (!target) {
            return err.StrError(L"CreateAudioDevice failed");
        }
        settings->Name = _info.TargetDeviceName;
        if (_info.I2s8x32Mode) {
            // Four router channels share one target channel at four times the rate. A router with
            // 32 channels, 48000 Hz and 48 samples per period opens the target with 8 channels,
            // 192000 Hz and 192 samples; both make 1536 words per period. The buffer of 24 * 48 =
            // 1152 samples holds six target periods.
            settings->Format.Setup(AudioCodecType::PCM32Fixed, 4 * router.SampleRate, router.NumChannels / 4);
            settings->PeriodReqSizeSamples = 4 * router.PeriodSizeSamples;
            settings->BufferSizeSamples = 24 * router.PeriodSizeSamples;
        } else {
            settings->Format.Setup(AudioCodecType::PCM32Float, router.SampleRate, router.NumChannels);
            settings->PeriodReqSizeSamples = router.PeriodSizeSamples;
            settings->BufferSizeSamples = router.BufferSizeSamples;
        }
        settings->KeepRequestedPeriod = true;
        // Set before Init: a device may start its thread there, and the callback is read on it.
        if (playback) {
            playbackTarget->SetPlaybackDataCallback(
                [this](unsigned char* bytes, unsigned long length) { return _GetMediaData(bytes, length); });
        } else {
            captureTarget->SetCapturedDataCallback(
                [this](unsigned char* bytes, unsigned long length) { _PutMediaData(bytes, length); });
        }
        err = target->Init(*settings);
        if (!err) {
            return err;
        }
        // A target period has to carry exactly one router period, which is what _period is sized
        // for. A device that settled on another size is closed again.
        if (target->GetActualPeriodSizeSamples() != settings->PeriodReqSizeSamples) {
            target->Deinit();
            return err.StrError(L"Invalid PeriodReqSizeSamples");
        }
        // Moving the owners does not move the device, so the alias stays valid.
        _playbackTarget = std::move(playbackTarget);
        _captureTarget = std::move(captureTarget);
        _target = target;
    }
    _state.store(AudioDeviceState::Initialized);
    return err;
}

ErrInfo AudioRoutingDriver::_Start()
{
    ErrInfo err("_Start", kAudioRoutingDriverSource, __LINE__);
    if (_state.load() != AudioDeviceState::Initialized) {
        return err.StrError(L"Cannot start: not initialized");
    }
    // After a successful _Init either the clock or the target is set, so the target can be used
    // whenever there is no clock.
    err = _clock ? _clock->Start() : _target->Start();
    if (err) {
        // Clock ticks that arrive before this store are dropped by OnSync.
        _state.store(AudioDeviceState::Started);
    }
    return err;
}

void AudioRoutingDriver::_Stop()
{
    if (_state.load() != AudioDeviceState::Started) {
        return;
    }
    // Initialized first: a tick that is already running sees it and moves nothing more.
    _state.store(AudioDeviceState::Initialized);
    if (_clock) {
        _clock->Stop().Silent();
    } else if (_target) {
        _target->Stop();
    }
}

// Goes through _Stop, so a running driver is first brought to Initialized; in Created the call has
// no effect.
void AudioRoutingDriver::_Deinit()
{
    _Stop();
    if (_state.load() != AudioDeviceState::Initialized) {
        return;
    }
    if (_clock) {
        // The clock holds a pointer to this driver, so it is taken off before the clock is
        // released.
        _clock->DelTarget(this).Silent();
        _clock.reset();
    } else if (_target) {
        _target->Deinit();
    }
    // The alias is cleared along with the owners, so it does not outlast the device.
    _target = nullptr;
    _playbackTarget.reset();
    _captureTarget.reset();
    _state.store(AudioDeviceState::Created);
}

void AudioRoutingDriver::_PutMediaData(unsigned char* bytes, unsigned long length)
{
    MovingScope moving(this);
    const unsigned channels = _info.RouterInfo.NumChannels;
    if (!_info.I2s8x32Mode) {
        // The length is in bytes, four per sample: 3840 bytes with 2 channels are 480 frames. The
        // router gets the target's own memory, with no detour through _period.
        const SampleCounter frames = static_cast<SampleCounter>(length / 4 / channels);
        _captureRouter.PutCaptureData(reinterpret_cast<const float*>(bytes), frames);
        return;
    }
    const size_t words = length / 4;
    const SampleCounter frames = static_cast<SampleCounter>(words / channels);
    // A period of another length reaches no device; refusing it here keeps it out of the period buffer.
    if (frames != static_cast<SampleCounter>(_info.RouterInfo.PeriodSizeSamples)) {
        return;
    }
    // The target delivers fixed-point words in its own channel layout; the router takes float
    // frames, so they are unpacked into _period first.
    I2sUnpack(reinterpret_cast<const std::int32_t*>(bytes), words, channels, _period.data());
    _captureRouter.PutCaptureData(_period.data(), frames);
}

// Returns the full length on each path, because whatever was not filled is silence.
unsigned long AudioRoutingDriver::_GetMediaData(unsigned char* bytes, unsigned long length)
{
    MovingScope moving(this);
    const unsigned channels = _info.RouterInfo.NumChannels;
    // Cleared before mixing, so that a period without playback, or one refused below for its
    // length, goes out as silence.
    std::memset(bytes, 0, length);
    if (!_info.I2s8x32Mode) {
        const SampleCounter frames = static_cast<SampleCounter>(length / 4 / channels);
        float* mixed = reinterpret_cast<float*>(bytes);
        _playbackRouter.GetPlaybackData(mixed, frames);
        // Runs after the mix is complete, so capture devices receive what the target is about to
        // play.
        _captureRouter.PutCaptureData(mixed, frames);
        return length;
    }
    const size_t samples = length / 4;
    const SampleCounter frames = static_cast<SampleCounter>(samples / channels);
    if (frames != static_cast<SampleCounter>(_info.RouterInfo.PeriodSizeSamples)) {
        return length;
    }
    // _period still holds the previous period, which would otherwise be heard again.
    std::fill(_period.begin(), _period.end(), 0.0f);
    const bool mixed = _playbackRouter.GetPlaybackData(_period.data(), frames);
    _captureRouter.PutCaptureData(_period.data(), frames);
    // With nothing mixed, the output is already zero and packing can be skipped. The capture
    // router has been given the silent period all the same.
    if (mixed) {
        I2sPack(_period.data(), samples, channels, reinterpret_cast<std::int32_t*>(bytes));
    }
    return length;
}

void AudioRoutingDriver::OnSync(Network::ISyncSource*, long, int)
{
    // Pairs with _Stop, which leaves Started before it stops the clock.
    if (_state.load() != AudioDeviceState::Started) {
        return;
    }
    MovingScope moving(this);
    const SampleCounter frames = static_cast<SampleCounter>(_info.RouterInfo.PeriodSizeSamples);
    // The same sequence as for a float playback target, with _period standing in for the target's
    // memory; the mix reaches the capture devices alone.
    std::fill(_period.begin(), _period.end(), 0.0f);
    _playbackRouter.GetPlaybackData(_period.data(), frames);
    _captureRouter.PutCaptureData(_period.data(), frames);
}

}  // namespace media
