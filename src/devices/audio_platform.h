#pragma once

#include "devices/audio_device.h"
#include "devices/audio_device_types.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace media {

// The platform's sound system (driver type System) as the audio system uses it.
class IAudioPlatform
{
public:
    virtual ~IAudioPlatform() = default;

    virtual std::wstring GetDefaultDeviceName(AudioDeviceType type) = 0;
    // Append; never clear.
    virtual void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices) = 0;
    virtual void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices) = 0;
    // The first format the device accepts, -1 for none.
    virtual std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                    const AudioDeviceRef& device) = 0;
    // Null for every driver type the platform does not serve.
    virtual std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType driver) = 0;
    virtual std::unique_ptr<IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType driver) = 0;
};

// The platform of this build.
std::shared_ptr<IAudioPlatform> CreateAudioPlatform();

}  // namespace media
