/*
 * Lists ALSA devices, probes which format a device accepts and creates the capture and playback
 * devices. Enumeration turns ALSA's name hints into device references, converting the names to
 * UTF-16; the probe converts a reference's name back to UTF-8 to open the PCM. It tries the
 * formats in the caller's order and closes the PCM before returning, so it holds no device
 * afterwards.
 */
#include "devices/alsa/alsa_platform.h"

#include "common/text/text_convert.h"
#include "devices/alsa/alsa_pcm.h"
#include "devices/alsa/audio_capture_device_alsa.h"
#include "devices/alsa/audio_playback_device_alsa.h"

namespace media {

namespace {

const char* const kAlsaSource = "src/devices/alsa/alsa_platform.cpp";

void EnumerateAudioDevices(std::vector<AudioDeviceRef>& devices, AudioDeviceType type)
{
    std::vector<alsa::NameHint> hints;
    // A failed listing adds nothing and is not reported to the caller.
    if (alsa::DeviceNameHints("pcm", hints) != 0) {
        return;
    }
    AppendAudioDevicesFromHints(hints, type, devices);
}

}  // namespace

void AppendAudioDevicesFromHints(const std::vector<alsa::NameHint>& hints, AudioDeviceType type,
                                 std::vector<AudioDeviceRef>& devices)
{
    const char* const direction = type == AudioDeviceType::Capture ? "Input" : "Output";
    for (const auto& hint : hints) {
        // No IOID means the device works both ways, so it passes for either direction.
        if (hint.ioid && *hint.ioid != direction) {
            continue;
        }
        if (!hint.name) {
            continue;
        }
        devices.push_back({text::UTF8_UTF16(*hint.name), type, AudioDriverType::System});
    }
}

std::wstring _PlatformSpecific_GetDefaultDeviceName(AudioDeviceType)
{
    return L"default";
}

void _PlatformSpecific_EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices)
{
    EnumerateAudioDevices(devices, AudioDeviceType::Capture);
}

void _PlatformSpecific_EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices)
{
    EnumerateAudioDevices(devices, AudioDeviceType::Playback);
}

std::int32_t _PlatformSpecific_GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                          const AudioDeviceRef& device)
{
    static const char* const kMethod = "_PlatformSpecific_GetFirstSupportedFormatIdx";
    if ((device.DeviceType != AudioDeviceType::Capture && device.DeviceType != AudioDeviceType::Playback) ||
        device.DriverType != AudioDriverType::System) {
        return -1;
    }
    const std::string name = text::UTF16_UTF8(device.Name);
    const int stream =
        device.DeviceType == AudioDeviceType::Playback ? alsa::kStreamPlayback : alsa::kStreamCapture;
    snd_pcm_t* pcm = nullptr;
    // Mode 0 is a blocking open, unlike the non-blocking default in PcmContext. A failure gets one
    // immediate retry.
    if (alsa::PcmOpen(&pcm, name, stream, 0) < 0) {
        ErrInfo(kMethod, kAlsaSource, __LINE__)
            .StrError("First chance FAIL. alsa.snd_pcm_open. DeviceName=" + name);
        if (alsa::PcmOpen(&pcm, name, stream, 0) < 0) {
            ErrInfo(kMethod, kAlsaSource, __LINE__).StrError("FAIL. alsa.snd_pcm_open. DeviceName=" + name);
            return -1;
        }
    }
    // Doubles as the loop's stop signal: the first hit ends the search. If only the third of three
    // formats fits, the result is 2.
    std::int32_t found = -1;
    for (std::size_t i = 0; i < formats.size() && found < 0; ++i) {
        const AudioFormat& format = formats[i];
        const std::int32_t alsaFormat = GetAlsaPcmFormatFromAudioSampleType(format.GetCodecType());
        // libasound asserts on the unknown format rather than refusing it.
        if (alsaFormat == alsa::kFormatUnknown) {
            continue;
        }
        // A fresh block for each format, since the setters narrow it and a refused format would
        // leave its restrictions behind.
        alsa::HwParams params(pcm);
        // A copy, because SetRateNear overwrites it. The granted rate is not compared with the
        // wish, so a nearby rate counts as a match.
        unsigned int rate = format.GetSampleFrequency();
        int dir = 0;
        // Stops at the first refusal; Install comes last because it applies the whole set to the
        // PCM.
        if (params.Any() >= 0 && params.SetAccessInterleaved() >= 0 && params.SetFormat(alsaFormat) >= 0 &&
            params.SetChannels(format.GetNumberOfChannels()) >= 0 && params.SetRateNear(&rate, &dir) >= 0 &&
            params.Install() >= 0) {
            found = static_cast<std::int32_t>(i);
        }
    }
    // Both outcomes of the search pass through here, so the handle is closed whether or not a
    // format fits.
    alsa::PcmClose(pcm);
    return found;
}

std::unique_ptr<IAudioCaptureDevice> _PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType driver)
{
    if (driver != AudioDriverType::System) {
        return nullptr;
    }
    return std::make_unique<AudioCaptureDeviceAlsa>();
}

std::unique_ptr<IAudioPlaybackDevice> _PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType driver)
{
    if (driver != AudioDriverType::System) {
        return nullptr;
    }
    return std::make_unique<AudioPlaybackDeviceAlsa>();
}

}  // namespace media
