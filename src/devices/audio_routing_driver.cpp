#include "devices/audio_routing_driver.h"

namespace media {

namespace {
const char* const kSourceFile = "src/devices/audio_routing_driver.cpp";
}

ErrInfo AudioRoutingDriverInfo::FromJson(const JSON::Value&)
{
    // No routing driver can be built yet: a configuration that asks for one must not pass silently.
    ErrInfo err("FromJson", kSourceFile, __LINE__);
    err.StrError(L"Routing drivers are not available");
    return err;
}

}  // namespace media
