#pragma once

#include "common/err_info.h"
#include "devices/audio_device_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class Value;
}

namespace media {

// One entry of a routing map: source channel times gain, added into the destination channel.
struct AudioRoutingPair
{
    std::uint32_t SrcChannel = 0;
    std::uint32_t DstChannel = 0;
    float Mult = 0.0f;  // a pair read from JSON without "Mult" gets 1.0

    ErrInfo FromJson(const JSON::Value& json);
};

// One virtual device over the target device's channels.
struct AudioRoutingDeviceInfo
{
    std::wstring DeviceName;
    std::vector<AudioRoutingPair> RoutingMap;
    std::uint32_t NumChannels = 0;

    ErrInfo FromJson(const JSON::Value& json);
};

// The virtual devices of one direction: the automatic kinds to make and the configured devices.
struct AudioRoutingDevicesInfo
{
    bool EnableBypassDevice = true;
    bool EnableMonoDevices = true;
    bool EnableStereoDevices = true;
    std::vector<AudioRoutingDeviceInfo> Devices;

    ErrInfo FromJson(const JSON::Value& json);
};

// The target device's stream as the routers see it; every exchange is exactly one period.
struct AudioRouterInfo
{
    std::uint32_t NumChannels = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t PeriodSizeSamples = 0;
    std::uint32_t BufferSizeSamples = 0;

    // Reads the keys that stand flat in the driver object.
    ErrInfo FromJson(const JSON::Value& json);
};

// Ceilings on counts read from configuration: beyond them a value is refused, not built.
inline constexpr std::uint32_t kRoutingMaxChannels = 64;
inline constexpr std::uint32_t kRoutingMaxSampleRate = 384000;
inline constexpr std::uint32_t kRoutingMaxPeriodSeconds = 1;
inline constexpr std::uint32_t kRoutingMaxBufferSeconds = 10;

// The configuration of one routing driver: one element of the audio system's "Routers".
struct AudioRoutingDriverInfo
{
    AudioRouterInfo RouterInfo;
    // Undefined: no target device, the driver runs as a clocked loopback (built from code only).
    AudioDeviceType DeviceType = AudioDeviceType::Undefined;
    AudioRoutingDevicesInfo PlaybackRoutingDevicesInfo;
    AudioRoutingDevicesInfo CaptureRoutingDevicesInfo;
    std::wstring TargetDeviceName;
    std::wstring RoutingDeviceName;  // name prefix of the automatic virtual devices
    bool I2s8x32Mode = false;

    ErrInfo FromJson(const JSON::Value& json);
};

}  // namespace media
