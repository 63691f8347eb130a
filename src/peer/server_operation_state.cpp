/*
 * Keeps a server's running state together with the GUID and generation of its configuration, and
 * derives from them what the server announces about its services. The zero GUID marks the
 * unconfigured state throughout: clearing sets it, an unreadable text falls back to it, and the
 * services decision tests for it.
 */
#include "peer/server_operation_state.h"

namespace Redundancy {

void ServerOperationState::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"RunningState"] = ServerOpState2Str(RunningState);
    // One more character than the formatted text, for the terminating zero.
    wchar_t guid[Random::UUIDdata::GetFormattedGuidSize() + 1];
    out[L"ConfigGUID"] = ConfigGUID.FormatGUID(guid);
    out[L"Generation"] = static_cast<unsigned long>(Generation);
}

bool ServerOperationState::SetFromJson(const JSON::Value& in)
{
    RunningState = Str2ServerOpState(in.TryGet<std::wstring>(L"RunningState", {}));
    Generation = in.TryGet<unsigned long>(L"Generation", 0);
    // A text that is no whole GUID would leave a mix of old and new bytes; it names no configuration.
    const std::wstring guid = in.TryGet<std::wstring>(L"ConfigGUID", {});
    if (!ConfigGUID.ReadGUID(guid.c_str(), nullptr)) {
        ConfigGUID = Random::UUIDdata();
    }
    return true;
}

void ServerOperationState::InitConfig()
{
    RunningState = ServerRunningState::Stopped;
    InitConfigKeepState();
}

void ServerOperationState::InitConfigKeepState()
{
    // Restarts the count at 1, which sets a new configuration apart from a cleared one with 0.
    Generation = 1;
    ConfigGUID.Generate();
}

void ServerOperationState::ClearConfig()
{
    RunningState = ServerRunningState::Stopped;
    ClearConfigKeepState();
}

void ServerOperationState::ClearConfigKeepState()
{
    Generation = 0;
    ConfigGUID = Random::UUIDdata();
}

ServicesControl ServerOperationState::GetServicesControlStateInRedundancyMode() const
{
    // Tested before the running state, because ClearConfigKeepState can leave a server Active with
    // no configuration; it then announces Inactive.
    if (ConfigGUID == Random::UUIDdata()) {
        return ServicesControl::Inactive;
    }
    switch (RunningState) {
    case ServerRunningState::Standby:
        return ServicesControl::Standby;
    case ServerRunningState::Active:
        return ServicesControl::Active;
    // Stopped, Selection and Failure end here.
    default:
        return ServicesControl::Inactive;
    }
}

const std::wstring& GetServerOperationStateStorageKey()
{
    static const std::wstring key = ServerOperationStateTypeId;
    return key;
}

}  // namespace Redundancy
