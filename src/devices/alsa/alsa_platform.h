#pragma once

#include "devices/alsa/alsa_api.h"
#include "devices/audio_device.h"
#include "devices/audio_device_types.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The ALSA back-end of the audio system for driver type System.
namespace media {

std::wstring _PlatformSpecific_GetDefaultDeviceName(AudioDeviceType type);
// Append the PCMs of one direction; the vector is never cleared.
void _PlatformSpecific_EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices);
void _PlatformSpecific_EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices);
// Index of the first format the device takes (interleaved, format, channels, a rate near the asked one),
// or -1. Opens and closes the PCM.
std::int32_t _PlatformSpecific_GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                          const AudioDeviceRef& device);
// Null for every driver type other than System.
std::unique_ptr<IAudioCaptureDevice> _PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType driver);
std::unique_ptr<IAudioPlaybackDevice> _PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType driver);

// The enumeration's filter: appends the hints of the direction (IOID absent, or "Input" for capture and
// "Output" for playback). Hints without a name are skipped.
void AppendAudioDevicesFromHints(const std::vector<alsa::NameHint>& hints, AudioDeviceType type,
                                 std::vector<AudioDeviceRef>& devices);

}  // namespace media
