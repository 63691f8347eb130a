#pragma once

#include "common/json/json_value.h"

namespace quillon {

// A record of the service with a JSON form. Records are values and are never destroyed through this
// interface.
class IJsonSerializable
{
public:
    // Writes the record's members into out.
    virtual void GetToJson(JSON::Value& out) const = 0;
    // True when the record was read; missing members take the record's reading defaults.
    virtual bool SetFromJson(const JSON::Value& in) = 0;

protected:
    IJsonSerializable() = default;
    IJsonSerializable(const IJsonSerializable&) = default;
    IJsonSerializable& operator=(const IJsonSerializable&) = default;
    ~IJsonSerializable() = default;
};

}  // namespace quillon
