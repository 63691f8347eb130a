#pragma once

#include "common/text/enum_convert.h"

#include <cstdint>
#include <string>

namespace media {

// Back-ends of audio devices. Values above Reserved are invalid.
enum class AudioDriverType : std::uint8_t
{
    System = 0,     // the platform's sound system (ALSA)
    Asio = 1,       // settings record only: no device is ever listed or created
    Ombrelink = 2,  // network audio devices
    Routing = 3,    // virtual devices of a routing driver
    Null = 4,       // no device: the null reference and unresolved names
    Emulation = 5,  // clocked emulated devices "Sinus" and "Null"
    Reserved = 6,   // valid, but offers no device
};

enum class AudioDeviceType : std::uint8_t
{
    Undefined = 0,
    Capture = 1,
    Playback = 2,
};

// The texts "Undefined", "Capture", "Playback"; any other text converts to Undefined.
extern const cmn::EnumConvert<AudioDeviceType> AUDIO_DEVICE_TYPE_CONV;

enum class AudioDeviceState : std::uint8_t
{
    Created = 0,      // constructed or de-initialised; only Init is accepted
    Initialized = 1,  // settings taken, not running; also the state after Stop
    Started = 2,
    Completing = 3,  // playback only: the source supplied less than a period
};

// Names one device of one back-end. Names compare exactly and case-sensitively.
struct AudioDeviceRef
{
    std::wstring Name;
    AudioDeviceType DeviceType = AudioDeviceType::Undefined;
    AudioDriverType DriverType = AudioDriverType::Null;

    bool operator==(const AudioDeviceRef&) const = default;
};

}  // namespace media
