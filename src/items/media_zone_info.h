#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace media {

struct ZoneValue
{
    std::int32_t ZoneIndex = 0;
    double ZoneBegin = -1.0;
    double ZoneEnd = -1.0;
};

// The zones of an item, in the order given; neither sorted nor validated.
class MediaZoneInfo
{
public:
    MediaZoneInfo() = default;
    ~MediaZoneInfo() = default;

    const std::vector<ZoneValue>& GetZones() const { return _zones; }
    void SetZones(std::vector<ZoneValue> zones) { _zones = std::move(zones); }

    // Clears v; "ZoneValue" is an array of the zones, left out for an empty list.
    void GetToJson(JSON::Value& v) const;
    // Replaces the list. A member that is missing or unreadable takes its default (index 0, begin and end
    // -1.0); "ZoneIndex" reads as an unsigned 32-bit number. Throws JSON::Exception when v is not an
    // object or "ZoneValue" is not an array (the list then holds the zones read so far).
    bool SetFromJson(const JSON::Value& v);

private:
    std::vector<ZoneValue> _zones;
};

using MediaZoneInfoPtr = std::shared_ptr<MediaZoneInfo>;

}  // namespace media
