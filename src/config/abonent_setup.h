#pragma once

#include "config/driver_info.h"
#include "config/json_serializable.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The service setup of one subscriber of a multi-subscriber driver (the audio logger, the test
// generator): the subscriber's id and the settings of the driver's kind for it.
struct AbonentSetup
{
    // Empty ConsumerId; Settings made new for the type. Reading replaces the kind by the settings' "Type".
    explicit AbonentSetup(Velorum::Core::ServiceType type = Velorum::Core::ServiceType::Undefined)
        : Settings(type)
    {}

    std::wstring ConsumerId;
    DriverInfoVar Settings;

    // Replaces out with "ConsumerId" and "Settings".
    void GetToJson(JSON::Value& out) const;
    // "Settings" is required (JSON::Exception); the settings' result.
    bool SetFromJson(const JSON::Value& in);
    bool operator==(const AbonentSetup& other) const
    {
        return ConsumerId == other.ConsumerId && Settings == other.Settings;
    }
};

// Why AbonentSetup::SetFromJson refuses in: the member at fault by its path below `path`
// ("\"[0].Settings.Format\" is missing"); OK when it names none.
ErrInfo CheckAbonentSetupJson(const JSON::Value& in, std::wstring_view path);

// One driver's audio settings with the settings of its subscribers.
class AudioDriverInfo : public IJsonSerializable
{
public:
    uint32_t ProcThreadsCount = 0;
    uint32_t BurstThreadsCount = 0;
    uint32_t SampleRateHz = 0;
    Velorum::Core::ServiceType Type = Velorum::Core::ServiceType::Undefined;
    std::vector<DriverInfoVar> Abonents;

    void GetToJson(JSON::Value& out) const override;
    // "Abonents" is required (JSON::Exception). False when it is not an array or an element fails to read
    // (or raises); the elements read so far, the failing one included, stay.
    bool SetFromJson(const JSON::Value& in) override;
};

}  // namespace quillon
