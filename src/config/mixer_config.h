#pragma once

#include "common/err_info.h"
#include "config/json_serializable.h"
#include "storage/value_base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon {

// One receiver of a source driver's audio.
class AudioReceiverInfo : public IJsonSerializable
{
public:
    AudioReceiverInfo() = default;
    explicit AudioReceiverInfo(const std::wstring& driverId,
                               const std::optional<std::vector<uint32_t>>& channelMapping = std::nullopt)
        : DriverId(driverId), ChannelMapping(channelMapping.value_or(std::vector<uint32_t>()))
    {}

    std::wstring DriverId;
    float Gain = 1.0f;
    std::vector<uint32_t> ChannelMapping;  // empty: none

    void GetToJson(JSON::Value& out) const override;
    // Never fails; "ChannelMapping" keeps the numbers before its first element that is not one.
    bool SetFromJson(const JSON::Value& in) override;
};

// The mixer's links: per source driver id, its receivers in order. Stored once under its type id.
class MixerConfig : public IJsonSerializable
{
public:
    std::unordered_map<std::wstring, std::vector<AudioReceiverInfo>> Links;

    // "Links": [{"Src": …, "Dst": [receivers]}], sources in the map's order.
    void GetToJson(JSON::Value& out) const override;
    // False, without links, when "Links" is missing or not an array. A link without a readable "Dst"
    // adds nothing; a receiver repeated under one source keeps the first one's place.
    bool SetFromJson(const JSON::Value& in) override;

    // Appends the receiver to the source's list, or replaces the first entry with its DriverId in place.
    ErrInfo AddLink(const std::wstring& source, const AudioReceiverInfo& receiver);
    ErrInfo AddLink(const std::wstring& source, const std::wstring& destination,
                    const std::optional<std::vector<uint32_t>>& channelMapping = std::nullopt);
};

inline constexpr wchar_t MixerConfigTypeId[] = L"Quillon.MixerConfig";
using MixerConfigValue = Storage::Value<MixerConfig, MixerConfigTypeId, true>;

}  // namespace quillon
