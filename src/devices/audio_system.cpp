/*
 * Keeps the lists of audio devices for each back-end, resolves names to device references and
 * creates the device objects. Enumerations and name lookups work on cached lists, which are
 * refreshed on request; routing devices come from Init, and emulated ones are fixed. Network
 * devices have a table of their own with use counts, from which their lists are built, and the
 * first user of a device creates the shared object that later users receive. _listMutex guards the
 * lists and routing maps, _ombrelinkMutex the network table and net managers; where both are
 * needed, the table's mutex is taken first.
 */
#include "devices/audio_system.h"

#include "common/text/string_format.h"
#include "devices/emulated/audio_device_emulation.h"
#include "net/net_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace media {

namespace {

const char* const kAudioSystemSource = "src/devices/audio_system.cpp";

// Marks that no scan has run yet. It has to be tested before any subtraction, because now minus
// this value would overflow.
constexpr std::int64_t kNoScan = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kScanSpacingNs = 1000000000;

// Each driver type once, at its first place in types; only the types that list devices.
std::vector<AudioDriverType> ListedTypes(const std::vector<AudioDriverType>& types)
{
    std::vector<AudioDriverType> result;
    for (AudioDriverType type : types) {
        switch (type) {
        case AudioDriverType::System:
        case AudioDriverType::Asio:
        case AudioDriverType::Ombrelink:
        case AudioDriverType::Routing:
        case AudioDriverType::Emulation:
            // The order of the result matters to callers, since a name lookup stops at the first
            // type with a match. {Ombrelink, System, Ombrelink, Null} becomes {Ombrelink, System}.
            if (std::find(result.begin(), result.end(), type) == result.end()) {
                result.push_back(type);
            }
            break;
        default:
            break;
        }
    }
    return result;
}

std::shared_ptr<Network::INetManager> CreateNetManager(const wchar_t* name)
{
    // The shared pointer takes over the raw object; a null result stays null, and
    // AcquireOmbrelinkDevice checks for it.
    return std::shared_ptr<Network::INetManager>(Network::NetFactory::CreateNetManager(name, true, 0, false));
}

}  // namespace

IAudioSystem* CreateAudioSystemObject()
{
    // The caller receives a plain pointer and owns the object.
    return new AudioSystem(CreateAudioSystemBackends());
}

AudioSystem::AudioSystem(AudioSystemBackends backends)
    : _backends(std::move(backends)), _lastOmbrelinkScan(kNoScan)
{
    // System devices are listed from the start, so calls without update find them. Network devices
    // are not searched for here: their table stays empty until a call asks for an update.
    _UpdateSystemPlaybackDevices();
    _UpdateSystemCaptureDevices();
    _UpdateAsioPlaybackDevices();
    _UpdateAsioCaptureDevices();
    _emulationPlaybackDevices.push_back({L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation});
    _emulationCaptureDevices.push_back({L"Sinus", AudioDeviceType::Capture, AudioDriverType::Emulation});
}

AudioSystem::~AudioSystem()
{
    // Runs after main for the process's object: nothing here may log or rely on other statics.
    _playbackRoutingDevices.clear();
    // The maps share ownership of the drivers, so they are emptied before the driver list. The
    // drivers were created with a reference to this object and are let go while its other members
    // still exist.
    _captureRoutingDevices.clear();
    _routingDrivers.clear();
}

bool AudioSystem::Init(const InitInfo& info)
{
    _initInfo.Routers = info.Routers;
    _initInfo.SinusGeneratorInfo = info.SinusGeneratorInfo;
    for (size_t i = 0; i < info.Routers.size(); ++i) {
        std::shared_ptr<AudioRoutingDriver> driver =
            _backends.routing->CreateRoutingDriver(info.Routers[i], *this);
        // A router that cannot be created is reported and skipped; the others are still set up,
        // and Init returns true all the same.
        if (!driver) {
            ErrInfo err("Init", kAudioSystemSource, __LINE__);
            err.StrError(wstring_format(L"Can not create router %zu", i));
            continue;
        }
        std::vector<AudioDeviceRef> playback;
        std::vector<AudioDeviceRef> capture;
        // The names are gathered in local vectors first, so that no driver code runs while
        // _listMutex is held.
        driver->EnumeratePlaybackDevices([&](const AudioDeviceRef& ref) { playback.push_back(ref); });
        driver->EnumerateCaptureDevices([&](const AudioDeviceRef& ref) { capture.push_back(ref); });
        std::lock_guard lock(_listMutex);
        for (const AudioDeviceRef& ref : playback) {
            // Names are unique per direction: if two routers offer the same one, the later router
            // takes it over. The earlier driver stays alive through _routingDrivers.
            _playbackRoutingDevices[ref.Name] = RoutingDeviceRef{driver, ref};
        }
        for (const AudioDeviceRef& ref : capture) {
            _captureRoutingDevices[ref.Name] = RoutingDeviceRef{driver, ref};
        }
        _routingDrivers.push_back(std::move(driver));
    }
    return true;
}

// ---- Lists

void AudioSystem::_UpdateSystemPlaybackDevices()
{
    // The platform appends without clearing, so it gets an empty vector. It is queried without the
    // lock, and the finished list then replaces the old one in one step, so readers never see it
    // half filled.
    std::vector<AudioDeviceRef> fresh;
    _backends.platform->EnumeratePlaybackAudioDevices(fresh);
    std::lock_guard lock(_listMutex);
    _systemPlaybackDevices = std::move(fresh);
}

void AudioSystem::_UpdateSystemCaptureDevices()
{
    std::vector<AudioDeviceRef> fresh;
    _backends.platform->EnumerateCaptureAudioDevices(fresh);
    std::lock_guard lock(_listMutex);
    _systemCaptureDevices = std::move(fresh);
}

void AudioSystem::_UpdateAsioPlaybackDevices()
{
    std::lock_guard lock(_listMutex);
    // Asio offers no devices, so an update leaves its list empty.
    _asioPlaybackDevices.clear();
}

void AudioSystem::_UpdateAsioCaptureDevices()
{
    std::lock_guard lock(_listMutex);
    _asioCaptureDevices.clear();
}

void AudioSystem::_UpdateOmbrelinkDevices()
{
    const std::int64_t now = _backends.monotonicNs();
    std::int64_t last = _lastOmbrelinkScan.load();
    // Limits network searches to one per second. After a scan at 5.0 s, a call at 5.4 s returns
    // and leaves the table as it is, while one at 6.0 s scans again.
    if (last != kNoScan && now - last < kScanSpacingNs) {
        return;
    }
    // Whoever moves the time on runs the scan; a caller that loses the race leaves it to the winner.
    if (!_lastOmbrelinkScan.compare_exchange_strong(last, now)) {
        return;
    }

    std::vector<Ombrelink::DeviceInfoEx> found;
    // The search runs without _ombrelinkMutex, so devices can be acquired and released meanwhile.
    // Counts are therefore read from the current table only after it, under the lock.
    ErrInfo result = _backends.ombrelink->FindActiveDevices(found);
    std::map<std::wstring, _OmbrelinkDevice, std::less<>> table;
    // A failed search leaves the new table empty: unused devices disappear, and those in use are
    // carried over below as vanished.
    if (result) {
        for (const Ombrelink::DeviceInfoEx& info : found) {
            _OmbrelinkDevice& entry = table[info.unit_id];
            entry.present = true;
            entry.count = 0;
            // A new object for each scan, so whoever still holds the info of an earlier scan keeps
            // it unchanged.
            entry.info = std::make_shared<Ombrelink::DeviceInfoEx>(info);
        }
    }

    std::lock_guard lock(_ombrelinkMutex);
    for (auto& [name, entry] : table) {
        auto old = _ombrelinkDevices.find(name);
        if (old != _ombrelinkDevices.end()) {
            // A device found again keeps its users and its shared object. Without this, its count
            // would restart at 0 and the next Acquire would create a second object beside the one
            // in use. Erasing the old entry leaves only vanished devices for the next loop.
            entry.count = old->second.count;
            entry.device = std::move(old->second.device);
            _ombrelinkDevices.erase(old);
        }
    }
    // Devices still in use stay listed after they vanish, so that their users can release them.
    for (auto& [name, entry] : _ombrelinkDevices) {
        if (entry.count != 0) {
            // No new user can acquire it from now on, but ReleaseOmbrelinkDevice still finds it by
            // name. Once the count is back to 0, the next scan drops the entry.
            entry.present = false;
            table.emplace(name, std::move(entry));
        }
    }
    _ombrelinkDevices = std::move(table);
}

void AudioSystem::_UpdateOmbrelinkPlaybackDevices(bool scan)
{
    if (scan) {
        _UpdateOmbrelinkDevices();
    }
    // Table before list, as in the capture variant; the reverse order somewhere else could
    // deadlock with these two.
    std::lock_guard tableLock(_ombrelinkMutex);
    std::lock_guard listLock(_listMutex);
    _ombrelinkPlaybackDevices.clear();
    for (const auto& [name, entry] : _ombrelinkDevices) {
        // Decided by the number of outputs, so a device with both inputs and outputs appears in
        // both lists. Vanished devices that are still in use are included.
        if (entry.info && entry.info->outputs != 0) {
            _ombrelinkPlaybackDevices.push_back(
                {entry.info->unit_id, AudioDeviceType::Playback, AudioDriverType::Ombrelink});
        }
    }
}

void AudioSystem::_UpdateOmbrelinkCaptureDevices(bool scan)
{
    if (scan) {
        _UpdateOmbrelinkDevices();
    }
    std::lock_guard tableLock(_ombrelinkMutex);
    std::lock_guard listLock(_listMutex);
    _ombrelinkCaptureDevices.clear();
    for (const auto& [name, entry] : _ombrelinkDevices) {
        if (entry.info && entry.info->inputs != 0) {
            _ombrelinkCaptureDevices.push_back(
                {entry.info->unit_id, AudioDeviceType::Capture, AudioDriverType::Ombrelink});
        }
    }
}

void AudioSystem::_AppendList(std::vector<AudioDeviceRef>& out, const std::vector<AudioDeviceRef>& list)
{
    // The list arrives as a reference to a member and is read only here, under the lock; callers
    // must not hold _listMutex.
    std::lock_guard lock(_listMutex);
    out.insert(out.end(), list.begin(), list.end());
}

void AudioSystem::_Enumerate(std::vector<AudioDeviceRef>& out, const std::vector<AudioDriverType>& types,
                             bool update, bool playback)
{
    // Earlier contents are dropped even if types names no back-end that lists devices.
    out.clear();
    for (AudioDriverType type : ListedTypes(types)) {
        switch (type) {
        case AudioDriverType::System:
            if (update) {
                playback ? _UpdateSystemPlaybackDevices() : _UpdateSystemCaptureDevices();
            }
            _AppendList(out, playback ? _systemPlaybackDevices : _systemCaptureDevices);
            break;
        case AudioDriverType::Asio:
            if (update) {
                playback ? _UpdateAsioPlaybackDevices() : _UpdateAsioCaptureDevices();
            }
            _AppendList(out, playback ? _asioPlaybackDevices : _asioCaptureDevices);
            break;
        case AudioDriverType::Ombrelink:
            // Unlike the other types, this list is rebuilt from the table on every call; update
            // only decides whether the network is searched first.
            playback ? _UpdateOmbrelinkPlaybackDevices(update) : _UpdateOmbrelinkCaptureDevices(update);
            _AppendList(out, playback ? _ombrelinkPlaybackDevices : _ombrelinkCaptureDevices);
            break;
        case AudioDriverType::Routing: {
            std::lock_guard lock(_listMutex);
            for (const auto& [name, entry] : playback ? _playbackRoutingDevices : _captureRoutingDevices) {
                out.push_back(entry.ref);
            }
            break;
        }
        case AudioDriverType::Emulation:
            // Filled once by the constructor, so update has no effect here.
            _AppendList(out, playback ? _emulationPlaybackDevices : _emulationCaptureDevices);
            break;
        default:
            break;
        }
    }
}

void AudioSystem::EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out,
                                               const std::vector<AudioDriverType>& types, bool update)
{
    _Enumerate(out, types, update, false);
}

void AudioSystem::EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out,
                                                const std::vector<AudioDriverType>& types, bool update)
{
    _Enumerate(out, types, update, true);
}

// ---- Names

AudioDeviceRef AudioSystem::GetDefaultDeviceRef(AudioDeviceType type)
{
    return {_backends.platform->GetDefaultDeviceName(type), type, AudioDriverType::System};
}

AudioDeviceRef AudioSystem::GetNullDeviceRef(AudioDeviceType type)
{
    return {L"null", type, AudioDriverType::Null};
}

bool AudioSystem::_FindInList(const std::vector<AudioDeviceRef>& list, const std::wstring& name,
                              AudioDeviceRef& found)
{
    std::lock_guard lock(_listMutex);
    for (const AudioDeviceRef& ref : list) {
        if (ref.Name == name) {
            // Copied while the lock is held. On a miss, found stays untouched, which
            // GetDeviceRefByName relies on for its fallback.
            found = ref;
            return true;
        }
    }
    return false;
}

AudioDeviceRef AudioSystem::GetDeviceRefByName(const std::wstring& name, AudioDeviceType type,
                                               const std::vector<AudioDriverType>& types, bool update)
{
    // The answer when nothing matches: the name and type asked for, with driver type Null. A
    // caller recognises an unresolved name by that type.
    AudioDeviceRef found{name, type, AudioDriverType::Null};
    if (name.empty()) {
        return found;
    }
    // Undefined makes both flags true, so both directions are searched, and the result carries the
    // direction of the list that matched.
    const bool playback = type != AudioDeviceType::Capture;
    const bool capture = type != AudioDeviceType::Playback;
    // Playback side first, then capture.
    const auto search = [&](const std::vector<AudioDeviceRef>& playbackList,
                            const std::vector<AudioDeviceRef>& captureList) {
        return (playback && _FindInList(playbackList, name, found)) ||
               (capture && _FindInList(captureList, name, found));
    };
    // The first type with a match wins. "Null" for playback with {System, Emulation} gives the
    // emulated device unless the system lists one of exactly that name.
    for (AudioDriverType driver : ListedTypes(types)) {
        bool hit = false;
        switch (driver) {
        case AudioDriverType::System:
            if (update) {
                if (playback) {
                    _UpdateSystemPlaybackDevices();
                }
                if (capture) {
                    _UpdateSystemCaptureDevices();
                }
            }
            hit = search(_systemPlaybackDevices, _systemCaptureDevices);
            break;
        case AudioDriverType::Asio:
            if (update) {
                _UpdateAsioPlaybackDevices();
                _UpdateAsioCaptureDevices();
            }
            hit = search(_asioPlaybackDevices, _asioCaptureDevices);
            break;
        case AudioDriverType::Ombrelink:
            if (update) {
                if (playback) {
                    _UpdateOmbrelinkPlaybackDevices(true);
                }
                if (capture) {
                    // When both directions are wanted, this usually causes no second search: less
                    // than a second after the first one began, the scan returns early and the list
                    // is built from the table just filled.
                    _UpdateOmbrelinkCaptureDevices(true);
                }
            }
            // Without update the lists are searched as they were last built, and they are empty if
            // nothing has built them yet.
            hit = search(_ombrelinkPlaybackDevices, _ombrelinkCaptureDevices);
            break;
        case AudioDriverType::Routing: {
            std::lock_guard lock(_listMutex);
            for (const RoutingMap* map : {playback ? &_playbackRoutingDevices : nullptr,
                                          capture ? &_captureRoutingDevices : nullptr}) {
                if (!map) {
                    continue;
                }
                if (auto it = map->find(name); it != map->end()) {
                    found = it->second.ref;
                    hit = true;
                    break;
                }
            }
            break;
        }
        case AudioDriverType::Emulation:
            hit = search(_emulationPlaybackDevices, _emulationCaptureDevices);
            break;
        default:
            break;
        }
        if (hit) {
            return found;
        }
    }
    return found;
}

// ---- Formats

std::int32_t AudioSystem::GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                     const AudioDeviceRef& device)
{
    // Gives the index of the first accepted format, or -1, so the caller's order is its order of
    // preference.
    const auto firstWhere = [&](auto&& accepts) -> std::int32_t {
        for (size_t i = 0; i < formats.size(); ++i) {
            if (accepts(formats[i])) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    };
    // Only interleaved 32-bit float is accepted: {PCM32FloatP, PCM32Float} gives index 1.
    const auto routingRule = [&] {
        return firstWhere([](const AudioFormat& format) {
            return format.IsPcmInterleavedAudioFormat() &&
                   format.GetCodecType() == AudioCodecType::PCM32Float;
        });
    };
    switch (device.DriverType) {
    case AudioDriverType::System:
        return _backends.platform->GetFirstSupportedFormatIdx(formats, device);
    case AudioDriverType::Asio:
    case AudioDriverType::Ombrelink:
        // A device in the table is judged by its own info; a name that is not there falls back to
        // the routing rule.
        if (auto info = GetOmbrelinkDeviceInfo(device.Name)) {
            return AudioDeviceOmbrelink::GetFirstSupportedFormatIdx(formats, *info, device.DeviceType);
        }
        return routingRule();
    case AudioDriverType::Routing:
        return routingRule();
    case AudioDriverType::Emulation:
        return firstWhere([](const AudioFormat& format) { return format.IsPcmInterleavedAudioFormat(); });
    case AudioDriverType::Null:
    case AudioDriverType::Reserved:
        // No device is behind these types, so the list is not looked at.
        return 0;
    }
    return -1;
}

// ---- Factories

std::unique_ptr<IAudioCaptureDevice> AudioSystem::CreateAudioCaptureDevice(AudioDriverType driver)
{
    switch (driver) {
    case AudioDriverType::Ombrelink:
        return _backends.ombrelink->CreateCaptureDevice(*this);
    case AudioDriverType::Routing:
        return _backends.routing->CreateCaptureDevice(*this);
    case AudioDriverType::Null:
    case AudioDriverType::Reserved:
        return nullptr;
    case AudioDriverType::Emulation:
        return std::make_unique<AudioCaptureDeviceEmulation>(*this);
    default:
        // System and Asio end up here. The platform answers null for a type it does not serve, so
        // callers must check the result, as they must for Null and Reserved.
        return _backends.platform->CreateAudioCaptureDevice(driver);
    }
}

std::unique_ptr<IAudioPlaybackDevice> AudioSystem::CreateAudioPlaybackDevice(AudioDriverType driver)
{
    switch (driver) {
    case AudioDriverType::Ombrelink:
        return _backends.ombrelink->CreatePlaybackDevice(*this);
    case AudioDriverType::Routing:
        return _backends.routing->CreatePlaybackDevice(*this);
    case AudioDriverType::Null:
    case AudioDriverType::Reserved:
        return nullptr;
    case AudioDriverType::Emulation:
        return std::make_unique<AudioPlaybackDeviceEmulation>();
    default:
        return _backends.platform->CreateAudioPlaybackDevice(driver);
    }
}

std::unique_ptr<AudioDeviceInitSettings> AudioSystem::CreateAudioDeviceInitStruc(AudioDriverType driver)
{
    switch (driver) {
    case AudioDriverType::Asio:
        return std::make_unique<AudioDeviceInitSettingsASIO>();
    case AudioDriverType::Ombrelink:
        return std::make_unique<AudioDeviceInitSettingsOmbrelink>();
    case AudioDriverType::Emulation: {
        auto settings = std::make_unique<AudioDeviceInitSettingsEmulation>();
        // Comes from Init, so settings created before Init lack the configured generator data.
        settings->SinusGeneratorInfo = _initInfo.SinusGeneratorInfo;
        return settings;
    }
    case AudioDriverType::System:
    case AudioDriverType::Routing:
    case AudioDriverType::Null:
    case AudioDriverType::Reserved:
        return std::make_unique<AudioDeviceInitSettings>();
    }
    // Reached only by a value outside the enumeration, since every named type returns above.
    return nullptr;
}

// ---- Network devices

std::shared_ptr<Ombrelink::DeviceInfoEx> AudioSystem::GetOmbrelinkDeviceInfo(std::wstring_view name)
{
    std::lock_guard lock(_ombrelinkMutex);
    auto it = _ombrelinkDevices.find(name);
    // Does not count as a use. The shared pointer keeps the info valid after a later scan replaces
    // it in the table.
    return it == _ombrelinkDevices.end() ? nullptr : it->second.info;
}

OmbrelinkDeviceInfo AudioSystem::AcquireOmbrelinkDevice(std::wstring_view name)
{
    std::lock_guard lock(_ombrelinkMutex);
    auto it = _ombrelinkDevices.find(name);
    // A vanished device is refused even while earlier users still hold it.
    if (it == _ombrelinkDevices.end() || !it->second.present) {
        return {};
    }
    _OmbrelinkDevice& entry = it->second;
    // The first user creates the shared object; later ones only raise the count and get the same
    // object.
    if (entry.count == 0) {
        if (_netManagerUsers == 0) {
            _jsonNetManager = CreateNetManager(L"Ombrelink/JSON NetManager");
            _rtpNetManager = CreateNetManager(L"Ombrelink/RTP NetManager");
        }
        std::shared_ptr<AudioDeviceOmbrelink> device;
        if (_jsonNetManager && _rtpNetManager) {
            device = _backends.ombrelink->CreateSharedDevice(_jsonNetManager, _rtpNetManager);
        }
        if (!device) {
            // Undoes the creation of the net managers, but only if no other device is using them.
            // The count has not been raised yet, so the caller has nothing to release.
            if (_netManagerUsers == 0) {
                _jsonNetManager.reset();
                _rtpNetManager.reset();
            }
            ErrInfo err("AcquireOmbrelinkDevice", kAudioSystemSource, __LINE__);
            err.StrError(L"Can not create the device object of " + std::wstring(name));
            return {};
        }
        // Counts devices in use, not their users. With device A acquired twice and B once it is 2;
        // it drops to 1 when A is released for the second time, and to 0 with B.
        ++_netManagerUsers;
        entry.device = std::move(device);
    }
    ++entry.count;
    return {entry.device, entry.info};
}

// To be called once for each successful Acquire. An extra call while others still use the device
// would take away one of their uses.
void AudioSystem::ReleaseOmbrelinkDevice(std::wstring_view name)
{
    std::lock_guard lock(_ombrelinkMutex);
    auto it = _ombrelinkDevices.find(name);
    if (it == _ombrelinkDevices.end()) {
        return;
    }
    _OmbrelinkDevice& entry = it->second;
    if (entry.count > 0) {
        if (--entry.count == 0) {
            // Drops only the table's reference; the object lives on until the last user lets go of
            // its own pointer.
            entry.device.reset();
            if (_netManagerUsers > 0) {
                --_netManagerUsers;
            }
            if (_netManagerUsers == 0) {
                // The last device in use is gone, so the table's hold on both managers ends; the
                // next Acquire creates new ones.
                _jsonNetManager.reset();
                _rtpNetManager.reset();
            }
        }
    } else {
        entry.device.reset();
    }
}

std::shared_ptr<AudioRoutingDriver> AudioSystem::GetRoutingDriver(std::wstring_view name)
{
    std::lock_guard lock(_listMutex);
    // The name is that of a virtual device, not of a driver. If both directions have it, the
    // playback entry decides.
    for (const RoutingMap* map : {&_playbackRoutingDevices, &_captureRoutingDevices}) {
        if (auto it = map->find(name); it != map->end()) {
            return it->second.driver;
        }
    }
    return nullptr;
}

}  // namespace media
