#pragma once

#include "common/err_info.h"
#include "devices/audio_device_types.h"
#include "devices/routing/audio_routing_driver_info.h"
#include "media/media_position.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace media {

// Adds src's channels into dst's channels through map (dst[DstChannel] += src[SrcChannel] × Mult, per frame).
// A map that is empty or names a channel out of range mixes nothing at all. No clipping.
void MixBuffer(float* dst, unsigned dstChannels, const float* src, unsigned srcChannels, SampleCounter frames,
               const std::vector<AudioRoutingPair>& map);

// The virtual device table of one router direction, automatic devices first, configured ones over them.
// playback: maps run from the virtual device's channels to the target's; capture: the other way.
std::map<std::wstring, AudioRoutingDeviceInfo> MakeRoutingDeviceTable(std::wstring_view name,
                                                                      const AudioRouterInfo& info,
                                                                      const AudioRoutingDevicesInfo& devices,
                                                                      bool playback);

// One direction of a routing driver: the table of its virtual devices, the devices attached to it, and
// the mixing of one target period to or from them. Device must offer GetRoutingInfo() and, per direction,
// GetMediaData (playback) or PutMediaData (capture). The state callback runs under the operation lock only,
// so it may open, start or stop the target device whose thread takes the data lock.
template <typename Device, AudioDeviceType Direction> class AudioRouter
{
public:
    using StateCallback = std::function<ErrInfo(AudioDeviceState)>;

    AudioRouter(std::wstring_view name, const AudioRouterInfo& info, const AudioRoutingDevicesInfo& devices)
        : _table(MakeRoutingDeviceTable(name, info, devices, Direction == AudioDeviceType::Playback)),
          _name(name), _info(info)
    {}
    AudioRouter(const AudioRouter&) = delete;
    AudioRouter& operator=(const AudioRouter&) = delete;

    const AudioRouterInfo& GetInfo() const { return _info; }

    ErrInfo GetRoutingDeviceInfo(const std::wstring& name, AudioRoutingDeviceInfo& out) const
    {
        ErrInfo err("GetRoutingDeviceInfo", "src/devices/routing/audio_router.h", __LINE__);
        const auto it = _table.find(name);
        if (it == _table.end()) {
            err.StrError(L"Device not found");
            return err;
        }
        out = it->second;
        return err;
    }

    void EnumerateDevices(const std::function<void(const AudioDeviceRef&)>& fn) const
    {
        for (const auto& entry : _table) {
            fn(AudioDeviceRef{entry.first, Direction, AudioDriverType::Routing});
        }
    }

    void SetStateCallback(StateCallback callback)
    {
        std::lock_guard op(_opLock);
        _stateCallback = std::move(callback);
    }

    AudioDeviceState GetState() const
    {
        std::lock_guard data(_dataLock);
        return _GetState();
    }
    AudioDeviceState _GetState() const
    {
        if (_attached.empty()) {
            return AudioDeviceState::Created;
        }
        for (const auto& entry : _attached) {
            if (entry.second.first) {
                return AudioDeviceState::Started;
            }
        }
        return AudioDeviceState::Initialized;
    }

    ErrInfo InitDevice(Device& device)
    {
        std::lock_guard op(_opLock);
        AudioDeviceState before;
        {
            std::lock_guard data(_dataLock);
            before = _GetState();
            if (_attached.count(&device) != 0) {
                return ErrInfo("InitDevice", "src/devices/routing/audio_router.h", __LINE__);
            }
            const auto& entry = _attached.emplace(&device, std::make_pair(false, device.GetRoutingInfo()));
            // Sized here, on the caller's thread, so that the periods never allocate.
            Grow(static_cast<size_t>(_info.PeriodSizeSamples) * entry.first->second.second.NumChannels);
        }
        if (before != AudioDeviceState::Created) {
            return ErrInfo("InitDevice", "src/devices/routing/audio_router.h", __LINE__);
        }
        ErrInfo err = Notify(AudioDeviceState::Initialized);
        if (!err) {
            std::lock_guard data(_dataLock);
            _attached.clear();
        }
        return err;
    }

    ErrInfo StartDevice(Device& device)
    {
        std::lock_guard op(_opLock);
        ErrInfo ok("StartDevice", "src/devices/routing/audio_router.h", __LINE__);
        AudioDeviceState before;
        {
            std::lock_guard data(_dataLock);
            before = _GetState();
            const auto it = _attached.find(&device);
            if (it == _attached.end()) {
                ok.StrError(L"Device not found");
                return ok;
            }
            if (it->second.first) {
                return ok;
            }
            it->second.first = true;
        }
        if (before == AudioDeviceState::Started) {
            return ok;
        }
        ErrInfo err = Notify(AudioDeviceState::Started);
        if (!err) {
            std::lock_guard data(_dataLock);
            const auto it = _attached.find(&device);
            if (it != _attached.end()) {
                it->second.first = false;
            }
        }
        return err;
    }

    void StopDevice(Device& device)
    {
        std::lock_guard op(_opLock);
        AudioDeviceState before;
        AudioDeviceState after;
        {
            std::lock_guard data(_dataLock);
            const auto it = _attached.find(&device);
            if (it == _attached.end() || !it->second.first) {
                return;
            }
            before = _GetState();
            it->second.first = false;
            after = _GetState();
        }
        if (before != after) {
            Notify(after).Silent();
        }
    }

    void DeinitDevice(Device& device)
    {
        std::lock_guard op(_opLock);
        AudioDeviceState before;
        AudioDeviceState after;
        {
            std::lock_guard data(_dataLock);
            const auto it = _attached.find(&device);
            if (it == _attached.end()) {
                return;
            }
            before = _GetState();
            _attached.erase(it);
            after = _GetState();
        }
        if (before != after) {
            Notify(after).Silent();
        }
    }

    // Capture: hands one target period of NumChannels channels to every attached device.
    bool PutCaptureData(const float* frames,
                        SampleCounter count) requires(Direction == AudioDeviceType::Capture)
    {
        if (count != static_cast<SampleCounter>(_info.PeriodSizeSamples)) {
            return false;
        }
        bool any = false;
        std::lock_guard data(_dataLock);
        for (auto& [device, entry] : _attached) {
            const AudioRoutingDeviceInfo& routing = entry.second;
            const size_t floats = static_cast<size_t>(count) * routing.NumChannels;
            Grow(floats);
            std::fill_n(_scratch.data(), floats, 0.0f);
            MixBuffer(_scratch.data(), routing.NumChannels, frames, _info.NumChannels, count,
                      routing.RoutingMap);
            any = device->PutMediaData(_scratch.data(), count) || any;
        }
        return any;
    }

    // Playback: adds every attached device's audio into one target period that the caller zeroed.
    bool GetPlaybackData(float* frames, SampleCounter count) requires(Direction == AudioDeviceType::Playback)
    {
        if (count != static_cast<SampleCounter>(_info.PeriodSizeSamples)) {
            return false;
        }
        bool any = false;
        std::lock_guard data(_dataLock);
        for (auto& [device, entry] : _attached) {
            const AudioRoutingDeviceInfo& routing = entry.second;
            Grow(static_cast<size_t>(count) * routing.NumChannels);
            SampleCounter produced = device->GetMediaData(_scratch.data(), count);
            produced = produced < 0 ? 0 : (produced > count ? count : produced);
            if (produced != 0) {
                MixBuffer(frames, _info.NumChannels, _scratch.data(), routing.NumChannels, produced,
                          routing.RoutingMap);
                any = true;
            }
        }
        return any;
    }

private:
    ErrInfo Notify(AudioDeviceState state)
    {
        if (!_stateCallback) {
            return ErrInfo("Notify", "src/devices/routing/audio_router.h", __LINE__);
        }
        return _stateCallback(state);
    }

    // Grows only at attach time: every attached device fits by then.
    void Grow(size_t floats)
    {
        if (_scratch.size() < floats) {
            _scratch.resize(floats);
        }
    }

    const std::map<std::wstring, AudioRoutingDeviceInfo> _table;
    mutable std::recursive_mutex _dataLock;
    std::mutex _opLock;
    const std::wstring _name;
    const AudioRouterInfo _info;
    std::map<Device*, std::pair<bool, AudioRoutingDeviceInfo>> _attached;
    StateCallback _stateCallback;
    std::vector<float> _scratch;
};

class AudioPlaybackRoutingDevice;
class AudioCaptureRoutingDevice;
using AudioPlaybackRouter = AudioRouter<AudioPlaybackRoutingDevice, AudioDeviceType::Playback>;
using AudioCaptureRouter = AudioRouter<AudioCaptureRoutingDevice, AudioDeviceType::Capture>;

}  // namespace media
