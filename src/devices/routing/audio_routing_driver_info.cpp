/*
 * Turns one JSON object into the configuration of a routing driver, holding channel counts, rate
 * and sizes to fixed ceilings. The driver's reader takes the type and names first, then the device
 * lists of both directions, and last passes the same object on for the stream format. Each reader
 * writes straight into its own struct and stops at the first problem, so a struct is only partly
 * filled after an error. Failures travel up as an ErrInfo, to which the callers add the index or
 * key they were reading.
 */
#include "devices/routing/audio_routing_driver_info.h"

#include "common/json/json_value.h"

#include <limits>
#include <string_view>

namespace media {

namespace {
const char* const kAudioRoutingDriverInfoSource = "src/devices/routing/audio_routing_driver_info.cpp";

// Stands for a missing channel key, so a configured channel equal to the 32-bit maximum is
// reported as undefined too.
constexpr std::uint32_t kNoChannel = std::numeric_limits<std::uint32_t>::max();

// Returns a copy of err after setting its text, so a reader can report and leave in one statement.
ErrInfo Fail(ErrInfo& err, std::wstring_view text)
{
    err.StrError(text);
    return err;
}

// A string member; empty when missing or of another type.
std::wstring ReadText(const JSON::Value& json, std::wstring_view key)
{
    const JSON::Value* member = json.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
        return {};
    }
    // Returned by value, so the text stays valid after the JSON document is gone.
    return static_cast<const std::wstring&>(*member);
}

// A count converts only from an integer in the signed 32-bit range; anything else reads as 0.
std::int64_t ReadCount(const JSON::Value& json, std::wstring_view key)
{
    return json.TryGet<int>(key, 0);
}

std::wstring OutOfRange(std::wstring_view key, std::int64_t value)
{
    return std::wstring(key) + L"=" + std::to_wstring(value) + L" out of range";
}

// Reads a count that must be 1..ceiling: 0 gives "<key>=0", anything beyond the range is refused by name.
bool ReadBoundedCount(const JSON::Value& json, std::wstring_view key, std::int64_t ceiling,
                      std::uint32_t& out, ErrInfo& err)
{
    const std::int64_t value = ReadCount(json, key);
    if (value == 0) {
        err.StrError(std::wstring(key) + L"=0");
        return false;
    }
    // With a ceiling of 64, a NumChannels of 64 passes and 65 gives "NumChannels=65 out of range";
    // out stays untouched on a refusal.
    if (value < 0 || value > ceiling) {
        err.StrError(OutOfRange(key, value));
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// A size given in frames, or else in milliseconds at the already read rate; at most maxSeconds long.
bool ReadSize(const JSON::Value& json, std::wstring_view samplesKey, std::wstring_view msKey,
              std::uint32_t sampleRate, std::uint32_t maxSeconds, std::uint32_t& out, ErrInfo& err)
{
    // At 48000 Hz a limit of 1 second allows 48000 frames and a limit of 10 seconds allows 480000.
    const std::int64_t ceiling = std::int64_t{sampleRate} * maxSeconds;
    const std::int64_t samples = ReadCount(json, samplesKey);
    // A nonzero frame count decides alone: the milliseconds are not looked at, even when that
    // count is refused. A missing or mistyped frame count reads as 0 and falls through to them.
    if (samples != 0) {
        if (samples < 0 || samples > ceiling) {
            err.StrError(OutOfRange(samplesKey, samples));
            return false;
        }
        out = static_cast<std::uint32_t>(samples);
        return true;
    }
    const std::int64_t ms = ReadCount(json, msKey);
    if (ms < 0) {
        err.StrError(OutOfRange(msKey, ms));
        return false;
    }
    // Formed in 64 bits: a product beyond 32 bits is refused by the ceiling instead of wrapping.
    const std::int64_t frames = ms * sampleRate / 1000;
    // The division drops the fraction: 10 ms at 44100 Hz is 441 frames, while 1 ms at 800 Hz comes
    // to 0 and is refused here together with absent sizes.
    if (frames == 0) {
        err.StrError(std::wstring(samplesKey) + L"=0 and " + std::wstring(msKey) + L"=0");
        return false;
    }
    // With a limit of 1 second at 48000 Hz, 1500 ms comes to 72000 frames and is refused; the
    // message names the milliseconds, which is what the configuration holds.
    if (frames > ceiling) {
        err.StrError(OutOfRange(msKey, ms));
        return false;
    }
    out = static_cast<std::uint32_t>(frames);
    return true;
}
}  // namespace

ErrInfo AudioRoutingPair::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kAudioRoutingDriverInfoSource, __LINE__);
    if (!json.IsObject()) {
        return Fail(err, L"RoutingMap element should be object type");
    }
    SrcChannel = json.TryGet<unsigned int>(L"SrcChannel", kNoChannel);
    if (SrcChannel == kNoChannel) {
        return Fail(err, L"SrcChannel undefined");
    }
    DstChannel = json.TryGet<unsigned int>(L"DstChannel", kNoChannel);
    if (DstChannel == kNoChannel) {
        return Fail(err, L"DstChannel undefined");
    }
    Mult = json.TryGet<float>(L"Mult", 1.0f);
    return err;
}

ErrInfo AudioRoutingDeviceInfo::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kAudioRoutingDriverInfoSource, __LINE__);
    if (!json.IsObject()) {
        return Fail(err, L"Device node should be object type");
    }
    DeviceName = ReadText(json, L"DeviceName");
    if (DeviceName.empty()) {
        return Fail(err, L"Device name is empty");
    }
    // On failure ReadBoundedCount has already put its text into err, so err is returned as it is.
    if (!ReadBoundedCount(json, L"NumChannels", kRoutingMaxChannels, NumChannels, err)) {
        return err;
    }
    const JSON::Value* map = json.Find(L"RoutingMap");
    if (map == nullptr) {
        return Fail(err, L"RoutingMap array not found");
    }
    if (map->Type() != JSON::ObjectType_t::Array) {
        return Fail(err, L"RoutingMap node should be array type");
    }
    // An empty array is accepted and gives a device without routes; only a missing or mistyped one
    // is an error.
    const size_t count = map->ArraySize();
    RoutingMap.resize(count);
    for (size_t i = 0; i < count; ++i) {
        ErrInfo element = RoutingMap[i].FromJson((*map)[i]);
        if (!element) {
            // The innermost text comes first and each level adds its zero-based index: a second
            // pair without a source in the first device gives "SrcChannel undefined", then "Can
            // not load RoutingMap 1", then "Can not load device 0".
            element.AddError(L"Can not load RoutingMap " + std::to_wstring(i));
            return element;
        }
    }
    return err;
}

ErrInfo AudioRoutingDevicesInfo::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kAudioRoutingDriverInfoSource, __LINE__);
    if (!json.IsObject()) {
        return Fail(err, L"Devices object should be object type");
    }
    // Absent switches count as on, so a configuration must turn off the automatic kinds it does
    // not want.
    EnableBypassDevice = json.TryGet<bool>(L"EnableBypassDevice", true);
    EnableMonoDevices = json.TryGet<bool>(L"EnableMonoDevices", true);
    EnableStereoDevices = json.TryGet<bool>(L"EnableStereoDevices", true);
    const JSON::Value* devices = json.Find(L"Devices");
    // The list is optional, since an object may serve only to set the switches above; Devices then
    // keeps what it held.
    if (devices == nullptr) {
        return err;
    }
    if (devices->Type() != JSON::ObjectType_t::Array) {
        return Fail(err, L"Devices node should be array type");
    }
    const size_t count = devices->ArraySize();
    Devices.resize(count);
    for (size_t i = 0; i < count; ++i) {
        ErrInfo element = Devices[i].FromJson((*devices)[i]);
        if (!element) {
            element.AddError(L"Can not load device " + std::to_wstring(i));
            return element;
        }
    }
    return err;
}

ErrInfo AudioRouterInfo::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kAudioRoutingDriverInfoSource, __LINE__);
    if (!json.IsObject()) {
        return Fail(err, L"Router node should be object type");
    }
    // The order matters: SampleRate must be read before both sizes, which use it for their
    // ceilings and to convert milliseconds. The chain stops at the first failure, so err describes
    // that one alone.
    if (!ReadBoundedCount(json, L"NumChannels", kRoutingMaxChannels, NumChannels, err) ||
        !ReadBoundedCount(json, L"SampleRate", kRoutingMaxSampleRate, SampleRate, err) ||
        !ReadSize(json, L"PeriodSizeSamples", L"PeriodSizeMs", SampleRate, kRoutingMaxPeriodSeconds,
                  PeriodSizeSamples, err) ||
        !ReadSize(json, L"BufferSizeSamples", L"BufferSizeMs", SampleRate, kRoutingMaxBufferSeconds,
                  BufferSizeSamples, err)) {
        return err;
    }
    return err;  // OK
}

namespace {
// Reads one direction's devices object into info; required says a missing object is an error.
bool ReadDevices(const JSON::Value& json, const std::wstring& key, bool required,
                 AudioRoutingDevicesInfo& info, ErrInfo& err)
{
    const JSON::Value* node = json.Find(key);
    if (node == nullptr) {
        if (required) {
            err.StrError(key + L" object not found");
            return false;
        }
        // Leaves info as it was; in a freshly built struct that means the three automatic kinds
        // enabled and no configured devices.
        return true;
    }
    if (!node->IsObject()) {
        err.StrError(key + L" node should be object type");
        return false;
    }
    ErrInfo inner = info.FromJson(*node);
    if (!inner) {
        inner.AddError(L"Can not load " + key);
        // Replaces the caller's err as a whole, so that the nested texts reach the top along with
        // the key.
        err = std::move(inner);
        return false;
    }
    return true;
}
}  // namespace

ErrInfo AudioRoutingDriverInfo::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kAudioRoutingDriverInfoSource, __LINE__);
    if (!json.IsObject()) {
        return Fail(err, L"Router node should be object type");
    }
    const JSON::Value* type = json.Find(L"DeviceType");
    DeviceType = type != nullptr && type->Type() == JSON::ObjectType_t::String
                     ? AUDIO_DEVICE_TYPE_CONV.FromStr(static_cast<const std::wstring&>(*type))
                     : AudioDeviceType::Undefined;
    // Undefined is a valid choice for a driver built in code, but a configuration has to name a
    // target type, so a missing or non-string DeviceType ends here.
    if (DeviceType == AudioDeviceType::Undefined) {
        return Fail(err, L"DeviceType == AudioDeviceType::Undefined");
    }
    TargetDeviceName = ReadText(json, L"TargetDeviceName");
    if (TargetDeviceName.empty()) {
        return Fail(err, L"TargetDeviceName is empty");
    }
    RoutingDeviceName = ReadText(json, L"RoutingDeviceName");
    if (RoutingDeviceName.empty()) {
        return Fail(err, L"RoutingDeviceName is empty");
    }
    I2s8x32Mode = json.TryGet<bool>(L"I2s8x32Mode", false);
    // Only the direction matching the target's type is mandatory: a playback target may leave out
    // CaptureRoutingDevicesInfo, but not PlaybackRoutingDevicesInfo.
    if (!ReadDevices(json, L"PlaybackRoutingDevicesInfo", DeviceType == AudioDeviceType::Playback,
                     PlaybackRoutingDevicesInfo, err) ||
        !ReadDevices(json, L"CaptureRoutingDevicesInfo", DeviceType == AudioDeviceType::Capture,
                     CaptureRoutingDevicesInfo, err)) {
        return err;
    }
    return RouterInfo.FromJson(json);
}

}  // namespace media
