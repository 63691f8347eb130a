#pragma once

namespace quillon {

// Registers the builders of the stored service records "AppConfig", "Quillon.MixerConfig",
// "Quillon.DriverDebugParams", "DriverConfig" and "DriverState", so that the key storage can read them
// from its files even in a program that never names a type. The program entry calls it; calling it
// again changes nothing.
void RegisterConfigValueTypes();

}  // namespace quillon
