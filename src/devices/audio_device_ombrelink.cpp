/*
 * Holds the two network managers of a network device by shared ownership and picks, from a list of
 * formats, the first one the device can carry.
 */
#include "devices/audio_device_ombrelink.h"

#include "net/net_manager_interfaces.h"

#include <utility>

namespace media {

AudioDeviceOmbrelink::AudioDeviceOmbrelink(std::shared_ptr<Network::INetManager> jsonNetManager,
                                           std::shared_ptr<Network::INetManager> rtpNetManager)
    : _jsonNetManager(std::move(jsonNetManager)), _rtpNetManager(std::move(rtpNetManager))
{}

AudioDeviceOmbrelink::~AudioDeviceOmbrelink() = default;

std::int32_t AudioDeviceOmbrelink::GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                              const Ombrelink::DeviceInfoEx& info,
                                                              AudioDeviceType type)
{
    // Counted in 64 bits, so doubling a large port count cannot wrap.
    std::uint64_t maxChannels = 0;
    if (type == AudioDeviceType::Playback) {
        maxChannels = 2ull * info.outputs;
    } else if (type == AudioDeviceType::Capture) {
        maxChannels = 2ull * info.inputs;
    } else {
        return -1;
    }
    // List order decides, so callers put preferred formats first. With 2 outputs the limit is 4
    // channels: an 8-channel entry is passed over and a later stereo PCM one at a matching rate is
    // taken.
    for (size_t i = 0; i < formats.size(); ++i) {
        const AudioFormat& format = formats[i];
        if ((info.sample_freq == 0 || format.GetSampleFrequency() == info.sample_freq) &&
            format.GetNumberOfChannels() <= maxChannels && format.IsPcmAudioFormat()) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

}  // namespace media
