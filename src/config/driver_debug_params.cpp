/*
 * Writes one driver's recording switches to JSON and reads them back under the same member names,
 * so a field added to one method needs adding to the other.
 */
#include "config/driver_debug_params.h"

namespace quillon {

void DriverDebugParams::GetToJson(JSON::Value& out) const
{
    out[L"DriverId"] = DriverId;
    out[L"LogPath"] = LogPath;
    out[L"LogInput"] = LogInput;
    out[L"LogOutput"] = LogOutput;
    out[L"Loopback"] = Loopback;
    out[L"LogCodec"] = media::AudioCodecTypeToName(LogCodec);
}

bool DriverDebugParams::SetFromJson(const JSON::Value& in)
{
    DriverId = in.TryGet<std::wstring>(L"DriverId", {});
    LogPath = in.TryGet<std::wstring>(L"LogPath", L".");
    LogInput = in.TryGet<bool>(L"LogInput", false);
    LogOutput = in.TryGet<bool>(L"LogOutput", false);
    Loopback = in.TryGet<bool>(L"Loopback", false);
    // The codec travels as a name, so the default goes through the table too: an absent member
    // becomes PCM32Float's name, then its type.
    LogCodec = media::AudioCodecNameToType(
        in.TryGet<std::wstring>(L"LogCodec", media::AudioCodecTypeToName(media::AudioCodecType::PCM32Float)));
    return true;
}

}  // namespace quillon
