#pragma once

#include "devices/audio_device_types.h"
#include "devices/ombrelink_device_info.h"
#include "media/audio_format.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Network {
class INetManager;
}

namespace media {

// The host-side object of one network device, shared by the capture and the playback device that use
// it and by the audio system's device table. It keeps the two reactors its sessions run on alive.
class AudioDeviceOmbrelink
{
public:
    AudioDeviceOmbrelink(std::shared_ptr<Network::INetManager> jsonNetManager,
                         std::shared_ptr<Network::INetManager> rtpNetManager);
    virtual ~AudioDeviceOmbrelink();
    AudioDeviceOmbrelink(const AudioDeviceOmbrelink&) = delete;
    AudioDeviceOmbrelink& operator=(const AudioDeviceOmbrelink&) = delete;

    // The first PCM format at the device's rate (any rate while it reports none) with at most two
    // channels per device input (Capture) or output (Playback); -1 when none or for another type.
    static std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                   const Ombrelink::DeviceInfoEx& info, AudioDeviceType type);

protected:
    std::shared_ptr<Network::INetManager> _jsonNetManager;
    std::shared_ptr<Network::INetManager> _rtpNetManager;
};

// A network device as the audio system hands it out; both empty when the device is not available.
struct OmbrelinkDeviceInfo
{
    std::shared_ptr<AudioDeviceOmbrelink> device;
    std::shared_ptr<Ombrelink::DeviceInfoEx> info;
};

}  // namespace media
