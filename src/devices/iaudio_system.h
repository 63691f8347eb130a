#pragma once

#include "common/err_info.h"
#include "common/threads/singleton_mutex_allocator.h"
#include "devices/audio_device.h"
#include "devices/audio_device_init_settings.h"
#include "devices/audio_device_types.h"
#include "devices/emulated/sinus_generator_info.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/ombrelink_device_info.h"
#include "devices/routing/audio_routing_driver.h"
#include "media/formats/audio_format.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace JSON {
class Value;
}

namespace media {

// The process's one audio system: lists the devices of every back-end, resolves names and creates
// devices and their init settings by driver type. Reached through an IAudioSystemPtrBase handle.
class IAudioSystem
{
public:
    struct InitInfo
    {
        std::vector<AudioRoutingDriverInfo> Routers;
        media::SinusGeneratorInfo SinusGeneratorInfo;

        // Both keys are optional and a missing one keeps its value; the first failing router is named.
        ErrInfo FromJson(const JSON::Value& json);
    };

    virtual ~IAudioSystem() = default;

    // Adds the routing drivers of info and takes its settings; Init must finish before other threads
    // use routing devices.
    virtual bool Init(const InitInfo& info) = 0;
    // out is cleared first; each driver type counts once, in the order given; update re-reads the
    // back-end's list first.
    virtual void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out,
                                              const std::vector<AudioDriverType>& types, bool update) = 0;
    virtual void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out,
                                               const std::vector<AudioDriverType>& types, bool update) = 0;
    virtual AudioDeviceRef GetDefaultDeviceRef(AudioDeviceType type) = 0;
    virtual AudioDeviceRef GetNullDeviceRef(AudioDeviceType type) = 0;
    // Null for a driver type without devices.
    virtual std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType driver) = 0;
    virtual std::unique_ptr<IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType driver) = 0;
    // The listed device of that name, else {name, type, Null}.
    virtual AudioDeviceRef GetDeviceRefByName(const std::wstring& name, AudioDeviceType type,
                                              const std::vector<AudioDriverType>& types, bool update) = 0;
    // -1 for none.
    virtual std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                    const AudioDeviceRef& device) = 0;
    // Empty when the name is not in the network device table.
    virtual std::shared_ptr<Ombrelink::DeviceInfoEx> GetOmbrelinkDeviceInfo(std::wstring_view name) = 0;
    // The variant of the driver type; null above Reserved.
    virtual std::unique_ptr<AudioDeviceInitSettings> CreateAudioDeviceInitStruc(AudioDriverType driver) = 0;
};

// What devices see of the audio system.
class IAudioSystemInternal : public IAudioSystem
{
public:
    // Both empty when the device is not available. Every successful acquisition needs one release.
    virtual OmbrelinkDeviceInfo AcquireOmbrelinkDevice(std::wstring_view name) = 0;
    virtual void ReleaseOmbrelinkDevice(std::wstring_view name) = 0;
    // Empty when the name is no routing device.
    virtual std::shared_ptr<AudioRoutingDriver> GetRoutingDriver(std::wstring_view name) = 0;
    virtual const InitInfo& GetInitInfo() const = 0;
};

// The audio system object behind every handle, null until first use.
extern std::atomic<IAudioSystem*> obj_ptr;
// Counts the live handles and owns the lock under which the object is created.
extern SingletonMutexAllocator obj_mutex;

// Builds the object for the first use of a handle.
IAudioSystem* CreateAudioSystemObject();

// A handle to the one audio system. The object is made by the first operator-> on any handle and lives
// until the last handle goes, which, with the static handle of every file, is after main returns.
template <class T> class IAudioSystemPtrBase
{
public:
    IAudioSystemPtrBase() { obj_mutex.EnsureAllocatedMutex(false); }
    IAudioSystemPtrBase(const IAudioSystemPtrBase&) { obj_mutex.EnsureAllocatedMutex(false); }
    // Every handle designates the same object.
    IAudioSystemPtrBase& operator=(const IAudioSystemPtrBase&) { return *this; }
    ~IAudioSystemPtrBase() { Finalize(); }

    T* operator->()
    {
        if (!_holding) {
            // A finalised handle that is used again must count again, or the lock could be gone.
            obj_mutex.EnsureAllocatedMutex(false);
            _holding = true;
        }
        if (T* object = obj_ptr.load(std::memory_order_acquire)) {
            return object;
        }
        std::lock_guard lock(*obj_mutex.GetMutex());
        T* object = obj_ptr.load(std::memory_order_acquire);
        if (!object) {
            object = CreateAudioSystemObject();
            obj_ptr.store(object, std::memory_order_release);
        }
        return object;
    }
    T* operator->() const { return const_cast<IAudioSystemPtrBase*>(this)->operator->(); }

    // Leaves; the last handle to leave destroys the object. A second call does nothing.
    void Finalize()
    {
        if (!_holding) {
            return;
        }
        _holding = false;
        T* doomed = nullptr;
        if (obj_mutex.ReleaseMutex(&_Detach, &doomed)) {
            delete doomed;
        }
    }

private:
    static void _Detach(void* doomed)
    {
        *static_cast<T**>(doomed) = obj_ptr.exchange(nullptr, std::memory_order_acq_rel);
    }

    bool _holding = true;
};

// Holds the audio system for as long as this file's statics live.
static IAudioSystemPtrBase<IAudioSystem> static_ptr_to_my_singleton_IAudioSystem;

}  // namespace media
