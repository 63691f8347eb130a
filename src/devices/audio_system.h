/*
 * Declares the object that hands out device lists, device references and devices, built on the
 * back-ends given to its constructor. Those back-ends get the object itself back as
 * IAudioSystemInternal when they make a device or a routing driver, so calls run in both
 * directions. The device lists and the network device table are separate state with a mutex each,
 * and the table counts the users of a network device between AcquireOmbrelinkDevice and
 * ReleaseOmbrelinkDevice.
 */
#pragma once

#include "devices/audio_system_backends.h"
#include "devices/iaudio_system.h"
#include "media/library_init.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Network {
class INetManager;
}

namespace media {

// The object behind the audio system handle. Keeps the device list of every back-end and the network
// device table, in which one host-side object per acquired network device is shared by its users.
// Lock order: the network table's lock before the lists' lock.
class AudioSystem final : public IAudioSystemInternal, private impl::LibraryInitTerm
{
public:
    explicit AudioSystem(AudioSystemBackends backends);
    ~AudioSystem() override;
    // Drivers and devices are created with a reference to this object, so its address must stay
    // the same for its whole life.
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    bool Init(const InitInfo& info) override;
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out,
                                      const std::vector<AudioDriverType>& types, bool update) override;
    void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out,
                                       const std::vector<AudioDriverType>& types, bool update) override;
    AudioDeviceRef GetDefaultDeviceRef(AudioDeviceType type) override;
    AudioDeviceRef GetNullDeviceRef(AudioDeviceType type) override;
    // The caller owns the device. The emulated capture device keeps a reference to the audio
    // system and reads GetInitInfo through it at Init, so the system has to be alive then.
    std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType driver) override;
    std::unique_ptr<IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType driver) override;
    AudioDeviceRef GetDeviceRefByName(const std::wstring& name, AudioDeviceType type,
                                      const std::vector<AudioDriverType>& types, bool update) override;
    std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                            const AudioDeviceRef& device) override;
    std::shared_ptr<Ombrelink::DeviceInfoEx> GetOmbrelinkDeviceInfo(std::wstring_view name) override;
    std::unique_ptr<AudioDeviceInitSettings> CreateAudioDeviceInitStruc(AudioDriverType driver) override;

    // Pair each acquisition with one release of the same name. With two users the count is 2, and
    // the shared device must outlast the first release.
    OmbrelinkDeviceInfo AcquireOmbrelinkDevice(std::wstring_view name) override;
    void ReleaseOmbrelinkDevice(std::wstring_view name) override;
    std::shared_ptr<AudioRoutingDriver> GetRoutingDriver(std::wstring_view name) override;
    const InitInfo& GetInitInfo() const override { return _initInfo; }

private:
    struct _OmbrelinkDevice
    {
        std::int32_t count = 0;                        // acquisitions
        std::shared_ptr<AudioDeviceOmbrelink> device;  // only while acquired
        std::shared_ptr<Ombrelink::DeviceInfoEx> info;
        bool present = false;  // found by the last scan
    };
    struct RoutingDeviceRef
    {
        std::shared_ptr<AudioRoutingDriver> driver;
        AudioDeviceRef ref;
    };
    using RoutingMap = std::map<std::wstring, RoutingDeviceRef, std::less<>>;

    void _UpdateSystemPlaybackDevices();
    void _UpdateSystemCaptureDevices();
    void _UpdateAsioPlaybackDevices();
    void _UpdateAsioCaptureDevices();
    // Discovery, at most once a second; merges the result into the network device table.
    void _UpdateOmbrelinkDevices();
    void _UpdateOmbrelinkPlaybackDevices(bool scan);
    void _UpdateOmbrelinkCaptureDevices(bool scan);
    void _Enumerate(std::vector<AudioDeviceRef>& out, const std::vector<AudioDriverType>& types, bool update,
                    bool playback);
    void _AppendList(std::vector<AudioDeviceRef>& out, const std::vector<AudioDeviceRef>& list);
    bool _FindInList(const std::vector<AudioDeviceRef>& list, const std::wstring& name,
                     AudioDeviceRef& found);

    // Declared before the other members and so destroyed after them: the back-ends are still held
    // while the lists, the network table and the routing drivers go.
    const AudioSystemBackends _backends;

    // Neither mutex is recursive: code that holds one must not call a method that locks it again.
    std::mutex _listMutex;
    std::mutex _ombrelinkMutex;
    std::vector<AudioDeviceRef> _systemPlaybackDevices;
    std::vector<AudioDeviceRef> _systemCaptureDevices;
    std::vector<AudioDeviceRef> _asioPlaybackDevices;
    std::vector<AudioDeviceRef> _asioCaptureDevices;
    std::vector<AudioDeviceRef> _ombrelinkPlaybackDevices;
    std::vector<AudioDeviceRef> _ombrelinkCaptureDevices;
    std::vector<AudioDeviceRef> _emulationPlaybackDevices;
    std::vector<AudioDeviceRef> _emulationCaptureDevices;
    // std::less<> allows a lookup by std::wstring_view without building a std::wstring; an
    // insertion still needs the string.
    std::map<std::wstring, _OmbrelinkDevice, std::less<>> _ombrelinkDevices;
    // Monotonic time of the last scan; read and set atomically, so that callers arriving together run one.
    std::atomic<std::int64_t> _lastOmbrelinkScan;
    std::shared_ptr<Network::INetManager> _jsonNetManager;
    std::shared_ptr<Network::INetManager> _rtpNetManager;
    std::int32_t _netManagerUsers = 0;
    InitInfo _initInfo;
    RoutingMap _playbackRoutingDevices;
    RoutingMap _captureRoutingDevices;
    // A driver that a routing map entry also points to lives until both have let go of it.
    std::vector<std::shared_ptr<AudioRoutingDriver>> _routingDrivers;
};

}  // namespace media
