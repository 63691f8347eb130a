/*
 * Converts the zone list to and from a JSON object whose "ZoneValue" array has one object per
 * zone. Both directions use the same three member names and keep the order of the list, so a
 * rename on one side has to be made on the other.
 */
#include "items/media_zone_info.h"

#include "common/fs/file_system.h"
#include "media/library_init.h"

namespace fs {

static FsPointer mediaZoneInfoFs;

}  // namespace fs

namespace media {

void MediaZoneInfo::GetToJson(JSON::Value& v) const
{
    v.Clear();
    v.SetTypeObject();
    // An empty list leaves v as an object without members, which SetFromJson reads back as an
    // empty list.
    if (_zones.empty()) {
        return;
    }
    JSON::Value& list = v[L"ZoneValue"];
    list.SetArraySize(_zones.size());
    unsigned long i = 0;
    for (const ZoneValue& zone : _zones) {
        JSON::Value& element = list[i++];
        element[L"ZoneIndex"] = zone.ZoneIndex;
        element[L"ZoneBegin"] = zone.ZoneBegin;
        element[L"ZoneEnd"] = zone.ZoneEnd;
    }
}

bool MediaZoneInfo::SetFromJson(const JSON::Value& v)
{
    // Clearing comes before the lookup, so a missing "ZoneValue" empties the list instead of
    // keeping the old zones.
    _zones.clear();
    const JSON::Value* list = v.Find(L"ZoneValue");
    if (list == nullptr) {
        return true;
    }
    const ZoneValue defaults;
    // Throws for a member that is not an array.
    const std::size_t n = list->ArraySize();
    _zones.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const JSON::Value& element = (*list)[static_cast<unsigned long>(i)];
        ZoneValue zone;
        // An index of 2^31 or more is kept as the negative number it becomes.
        zone.ZoneIndex = static_cast<std::int32_t>(element.TryGet<unsigned int>(L"ZoneIndex", 0));
        zone.ZoneBegin = element.TryGet<double>(L"ZoneBegin", defaults.ZoneBegin);
        zone.ZoneEnd = element.TryGet<double>(L"ZoneEnd", defaults.ZoneEnd);
        _zones.push_back(zone);
    }
    return true;
}

}  // namespace media
