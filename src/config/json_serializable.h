#pragma once

#include "common/json/json_value.h"

namespace quillon {

// A record of the service with a JSON form. Records are values; the destructor is virtual only so that
// no compiler has to doubt that destroying one through a base is sound.
class IJsonSerializable
{
public:
    virtual ~IJsonSerializable() = default;

    // Writes the record's members into out.
    virtual void GetToJson(JSON::Value& out) const = 0;
    // True when the record was read; missing members take the record's reading defaults.
    virtual bool SetFromJson(const JSON::Value& in) = 0;

protected:
    IJsonSerializable() = default;
    IJsonSerializable(const IJsonSerializable&) = default;
    IJsonSerializable& operator=(const IJsonSerializable&) = default;
};

}  // namespace quillon
