/*
 * Connects the platform interface to ALSA. Each override passes its arguments unchanged to one
 * _PlatformSpecific_ function and hands back the result, so the class keeps no state, and the
 * interface's rules, such as appending without clearing or answering null for a driver type that
 * is not served, have to be kept by those functions.
 */
#include "devices/audio_platform.h"

#include "devices/alsa/alsa_platform.h"

namespace media {

namespace {

// The platform's sound system is ALSA.
class AlsaAudioPlatform final : public IAudioPlatform
{
public:
    std::wstring GetDefaultDeviceName(AudioDeviceType type) override
    {
        return _PlatformSpecific_GetDefaultDeviceName(type);
    }
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices) override
    {
        _PlatformSpecific_EnumerateCaptureAudioDevices(devices);
    }
    void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices) override
    {
        _PlatformSpecific_EnumeratePlaybackAudioDevices(devices);
    }
    std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                            const AudioDeviceRef& device) override
    {
        return _PlatformSpecific_GetFirstSupportedFormatIdx(formats, device);
    }
    std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType driver) override
    {
        return _PlatformSpecific_CreateAudioCaptureDevice(driver);
    }
    std::unique_ptr<IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType driver) override
    {
        return _PlatformSpecific_CreateAudioPlaybackDevice(driver);
    }
};

}  // namespace

std::shared_ptr<IAudioPlatform> CreateAudioPlatform()
{
    // The object has no data members, so two platforms created here behave alike.
    return std::make_shared<AlsaAudioPlatform>();
}

}  // namespace media
