#pragma once

#include "devices/emulated/sinus_generator_info.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace media {

struct AudioDeviceInitSettingsASIO;
struct AudioDeviceInitSettingsOmbrelink;
struct AudioDeviceInitSettingsEmulation;

// What IAudioDevice::Init takes. Made by IAudioSystem::CreateAudioDeviceInitStruc as the variant of the
// driver type; a device finds the variant it needs through the casts, which answer null for the others.
struct AudioDeviceInitSettings
{
    AudioDeviceInitSettings() = default;
    AudioDeviceInitSettings(const AudioDeviceInitSettings&) = default;
    AudioDeviceInitSettings& operator=(const AudioDeviceInitSettings&) = default;
    virtual ~AudioDeviceInitSettings() = default;

    virtual AudioDeviceInitSettingsASIO* ToASIO() { return nullptr; }
    virtual const AudioDeviceInitSettingsASIO* ToASIO() const { return nullptr; }
    virtual AudioDeviceInitSettingsOmbrelink* ToOmbrelink() { return nullptr; }
    virtual const AudioDeviceInitSettingsOmbrelink* ToOmbrelink() const { return nullptr; }
    virtual AudioDeviceInitSettingsEmulation* ToEmulation() { return nullptr; }
    virtual const AudioDeviceInitSettingsEmulation* ToEmulation() const { return nullptr; }

    std::wstring Name;
    AudioFormat Format;
    std::uint32_t BufferSizeSamples = 0;     // 0: the back-end's choice
    std::uint32_t PeriodReqSizeSamples = 0;  // frames per period asked for
    // Hand out and take blocks of exactly PeriodReqSizeSamples, re-blocking if the hardware differs.
    bool KeepRequestedPeriod = false;
    bool RealtimeThread = true;
};

// Nothing in this system reads it; no ASIO device exists.
struct AudioDeviceInitSettingsASIO : AudioDeviceInitSettings
{
    AudioDeviceInitSettingsASIO* ToASIO() override { return this; }
    const AudioDeviceInitSettingsASIO* ToASIO() const override { return this; }
};

struct AudioDeviceInitSettingsOmbrelink : AudioDeviceInitSettings
{
    AudioDeviceInitSettingsOmbrelink* ToOmbrelink() override { return this; }
    const AudioDeviceInitSettingsOmbrelink* ToOmbrelink() const override { return this; }

    std::uint16_t JsonPort = 0;  // 0: the device object picks the port
    std::uint16_t RtpPort = 0;   // 0: JsonPort + 2
    // Device channels to use.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ChannelRanges;
};

struct AudioDeviceInitSettingsEmulation : AudioDeviceInitSettings
{
    AudioDeviceInitSettingsEmulation* ToEmulation() override { return this; }
    const AudioDeviceInitSettingsEmulation* ToEmulation() const override { return this; }

    media::SinusGeneratorInfo SinusGeneratorInfo;
};

}  // namespace media
