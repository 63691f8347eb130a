/*
 * Holds the mixing arithmetic and the table building that both router directions share.
 * MakeRoutingDeviceTable produces the channel maps up front, and MixBuffer later applies such a
 * map to a period of interleaved samples. Neither keeps state between calls, so locking is left to
 * the caller.
 */
#include "devices/routing/audio_router.h"

#include "common/text/string_format.h"

namespace media {

void MixBuffer(float* dst, unsigned dstChannels, const float* src, unsigned srcChannels, SampleCounter frames,
               const std::vector<AudioRoutingPair>& map)
{
    if (map.empty() || frames <= 0) {
        return;
    }
    // The whole map is checked before the first sample is written, so one bad pair leaves dst
    // untouched instead of half mixed.
    for (const AudioRoutingPair& pair : map) {
        if (pair.SrcChannel >= srcChannels || pair.DstChannel >= dstChannels) {
            return;
        }
    }
    for (SampleCounter f = 0; f < frames; ++f) {
        // Samples are interleaved by frame: with dstChannels 8, channel 3 of frame 2 is dst[19].
        float* out = dst + f * dstChannels;
        const float* in = src + f * srcChannels;
        for (const AudioRoutingPair& pair : map) {
            // Multiply then add, kept apart: the build forbids contraction into a fused multiply-add.
            const float scaled = in[pair.SrcChannel] * pair.Mult;
            out[pair.DstChannel] = scaled + out[pair.DstChannel];
        }
    }
}

std::map<std::wstring, AudioRoutingDeviceInfo> MakeRoutingDeviceTable(std::wstring_view name,
                                                                      const AudioRouterInfo& info,
                                                                      const AudioRoutingDevicesInfo& devices,
                                                                      bool playback)
{
    std::map<std::wstring, AudioRoutingDeviceInfo> table;
    const std::wstring prefix(name);
    const unsigned n = info.NumChannels;
    // Capture swaps the ends: for k = 2, pair(1, 3) reads target channel 3 into device channel 1.
    auto pair = [playback](unsigned device, unsigned target) {
        return playback ? AudioRoutingPair{device, target, 1.0f} : AudioRoutingPair{target, device, 1.0f};
    };
    if (devices.EnableBypassDevice) {
        AudioRoutingDeviceInfo entry{prefix + L":bypass", {}, n};
        for (unsigned i = 0; i < n; ++i) {
            entry.RoutingMap.push_back({i, i, 1.0f});
        }
        table[entry.DeviceName] = entry;
    }
    if (devices.EnableStereoDevices && n != 1) {
        // Five channels give stereo(01:02) and stereo(03:04); the odd last one gets no stereo
        // device.
        for (unsigned k = 0; k + 1 < n; k += 2) {
            AudioRoutingDeviceInfo entry{
                wstring_format(L"%ls:stereo(%02u:%02u)", prefix.c_str(), k + 1, k + 2),
                {pair(0, k), pair(1, k + 1)},
                2};
            table[entry.DeviceName] = entry;
        }
    }
    if (devices.EnableMonoDevices) {
        for (unsigned k = 0; k < n; ++k) {
            AudioRoutingDeviceInfo entry{
                wstring_format(L"%ls:mono(%02u)", prefix.c_str(), k + 1), {pair(0, k)}, 1};
            table[entry.DeviceName] = entry;
        }
    }
    for (const AudioRoutingDeviceInfo& device : devices.Devices) {
        // Assignment replaces an automatic entry of the same name; among equal configured names
        // the last one stays.
        table[device.DeviceName] = device;
    }
    return table;
}

}  // namespace media
