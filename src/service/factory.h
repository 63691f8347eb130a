#pragma once

#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/mixer_config.h"

#include <vector>

// The default records that the service brain writes at start-up. Every function returns new values that
// nobody else holds yet.
namespace quillon::Factory {

// A new driver of the service type with the settings' format (32-bit float PCM at the settings' rate
// and channel count) and cycle time, checked by its kind's validation (repairs taken, problems logged)
// and then by CheckDriverStartable, so that it is a driver the engine starts. Empty when either check
// refuses it (the check's texts are logged) or the type is not registered with the storage.
DriverConfigValue::Ptr CreateDriverConfig(const AppConfig& settings, Velorum::Core::ServiceType type);

// The service driver of the settings' "AppServiceType" and the server-link driver, each naming the other
// in "NestedId", and the links between them.
struct VelorumService
{
    MixerConfigValue::Ptr mixer;  // empty when no link is allowed
    DriverConfigValue::Ptr service;
    DriverConfigValue::Ptr velorum;
};
VelorumService CreateVelorumService(const AppConfig& settings);

// The links that the audio directions of a and b allow (a to b, then b to a); empty when none.
MixerConfigValue::Ptr ConnectDrivers(const DriverConfig& a, const DriverConfig& b);
// The same for a and every member of the list, in one value.
MixerConfigValue::Ptr ConnectDrivers(const DriverConfig& a, const std::vector<const DriverConfig*>& list);

// Default debug parameters of the driver with the log folder "<working path>/audiologs/<id>". Empty for
// an id that is not usable in a path.
DriverDebugParamsValue::Ptr CreateDriverDebugParams(const std::wstring& driverId);

}  // namespace quillon::Factory
