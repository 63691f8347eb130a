#include "devices/audio_platform.h"

namespace media {

namespace {

// A build without a sound system back-end: no devices, nothing accepted.
class NoAudioPlatform final : public IAudioPlatform
{
public:
    std::wstring GetDefaultDeviceName(AudioDeviceType) override { return L"default"; }
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>&) override {}
    void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>&) override {}
    std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>&, const AudioDeviceRef&) override
    {
        return -1;
    }
    std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType) override
    {
        return nullptr;
    }
    std::unique_ptr<IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType) override
    {
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<IAudioPlatform> CreateAudioPlatform()
{
    return std::make_shared<NoAudioPlatform>();
}

}  // namespace media
