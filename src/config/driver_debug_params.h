#pragma once

#include "config/json_serializable.h"
#include "media/formats/audio_codec_type.h"
#include "storage/value_base.h"

#include <string>

namespace quillon {

// Switches for recording one driver's audio to files, stored under the driver id, "#" and "Debug".
class DriverDebugParams : public IJsonSerializable
{
public:
    static constexpr wchar_t Prefix[] = L"Debug";

    std::wstring DriverId;
    std::wstring LogPath;  // read default "."
    bool LogInput = false;
    bool LogOutput = false;
    bool Loopback = false;
    media::AudioCodecType LogCodec = media::AudioCodecType::PCM32Float;  // a name not known reads as 0

    void GetToJson(JSON::Value& out) const override;
    // Never fails.
    bool SetFromJson(const JSON::Value& in) override;

    std::wstring GetStorageKey() const { return GetStorageKey(DriverId); }
    static std::wstring GetStorageKey(const std::wstring& driverId) { return driverId + L"#" + Prefix; }
};

inline constexpr wchar_t DriverDebugParamsTypeId[] = L"Quillon.DriverDebugParams";
using DriverDebugParamsValue = Storage::Value<DriverDebugParams, DriverDebugParamsTypeId, true>;

}  // namespace quillon
