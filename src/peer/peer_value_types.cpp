#include "peer/peer_value_types.h"

#include "peer/client_rtp_params.h"
#include "peer/connection_info.h"
#include "peer/device_version.h"
#include "peer/server_operation_state.h"
#include "peer/server_redundancy_config.h"

namespace Velorum::Core {

namespace {

template <typename V> const wchar_t* Register()
{
    // Naming the type id instantiates the type's registration object, which registers it before main;
    // registering here as well covers a call made during static initialisation, before that object ran.
    Storage::ValueBase::_RegisterValueBuilder(V::GetStaticTypeId(), &V::UserValueBuilder);
    return V::GetStaticTypeId();
}

[[maybe_unused]] const wchar_t* const _ConnectionInfoValue_AutoRegister = Register<ConnectionInfoValue>();
[[maybe_unused]] const wchar_t* const DeviceVersionReg = Register<DeviceVersionValue>();
[[maybe_unused]] const wchar_t* const ClientRtpParamsReg = Register<ClientRtpParamsValue>();
[[maybe_unused]] const wchar_t* const ServerRedundancyConfigReg =
    Register<Redundancy::ServerRedundancyConfigValue>();
[[maybe_unused]] const wchar_t* const ServerOperationStateReg =
    Register<Redundancy::ServerOperationStateValue>();

}  // namespace

void RegisterPeerValueTypes()
{
    Register<ConnectionInfoValue>();
    Register<DeviceVersionValue>();
    Register<ClientRtpParamsValue>();
    Register<Redundancy::ServerRedundancyConfigValue>();
    Register<Redundancy::ServerOperationStateValue>();
}

}  // namespace Velorum::Core
