#pragma once

#include "common/err_info.h"

#include <cstdint>

namespace JSON {
class Value;
}

namespace media {

// The tone of the emulated capture device.
struct SinusGeneratorInfo
{
    std::uint32_t Frequency = 1000;  // Hz; 0 is refused by the device
    double GainDb = 0.0;             // relative to full scale

    // "Frequency" and "GainDb"; a member that is missing or does not convert leaves its field as it was.
    // Always OK.
    ErrInfo FromJson(const JSON::Value& json);
};

}  // namespace media
