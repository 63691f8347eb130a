#pragma once

namespace Velorum::Core {

// Registers the builders of the stored peer records "VelConnectionInfo", "DeviceVersion",
// "ClientRtpParams", "ServerRedundancyConfig" and "ServerOperationState", so that the key storage can
// read values of these types from its files even where the program never names a type. The program
// entry calls it; linking it registers all five before main, and calling it again changes nothing.
void RegisterPeerValueTypes();

}  // namespace Velorum::Core
