// src/core/base_brain_redundancy.cpp
#include "core/base_brain.h"

#include "storage/operation_info.h"

namespace Core {

using Redundancy::ServerOperationStateValue;
using Redundancy::ServerRedundancyConfig;
using Redundancy::ServerRedundancyConfigValue;

// Reads and changes the stored redundancy config and server operation state, and derives from them
// whether services are active. The config methods share this one: it loads the value, lets
// needsUpdate veto the write, runs modify on a new value and stores that under the operation name.
// With nothing stored, needsUpdate is skipped and modify gets a default config. The result is true
// only when a config was created, so false covers unchanged, updated and failed alike. Link states
// come from a replaceable source used on the brain thread.
bool BaseBrain::_CreateOrUpdateRedundancyConfig(
    const std::function<bool(const ServerRedundancyConfigValue::ConstPtr&)>& needsUpdate,
    const std::function<void(const ServerRedundancyConfigValue::Ptr&)>& modify, const std::wstring& operation)
{
    const std::wstring& key = Redundancy::GetRedundancyConfigStorageKey();
    const auto stored = ServerRedundancyConfigValue::Cast(_keyStorage->GetAnyTypeValue(key));
    bool created = false;
    ServerRedundancyConfigValue::Ptr value;
    if (stored) {
        if (!needsUpdate(stored)) {
            return false;
        }
        // The stored object is held through a const pointer and stays as it is; modify gets a new
        // value built from its config, so fields that modify leaves alone keep their stored
        // content.
        value =
            ServerRedundancyConfigValue::CreateNewValue(static_cast<const ServerRedundancyConfig&>(*stored));
    } else {
        // Nothing stored, or a value of another type under the key, which is replaced.
        value = ServerRedundancyConfigValue::CreateNewValue(ServerRedundancyConfig{});
        created = true;
    }
    if (!value) {
        ErrInfo error("_CreateOrUpdateRedundancyConfig", __FILE__, __LINE__);
        error.StrError(L"ServerRedundancyConfig is not registered");
        return false;
    }
    modify(value);
    _keyStorage->SetAnyTypeValue(key, value, Storage::OperationInfo::CreateSystem(operation));
    return created;
}

// Both callbacks only capture a pointer. The first takes a stored config and returns false to stop
// the write; otherwise the second takes the new default config, which is then stored. If no value
// can be made, neither runs and the result is null.
ServerRedundancyConfigValue::ConstPtr BaseBrain::GetRedundancyConfig()
{
    ServerRedundancyConfigValue::ConstPtr result;
    _CreateOrUpdateRedundancyConfig(
        [&](const ServerRedundancyConfigValue::ConstPtr& stored) {
            result = stored;
            return false;
        },
        [&](const ServerRedundancyConfigValue::Ptr& made) { result = made; },
        L"Set.GetConfig.Server.Redundancy.Config");
    return result;
}

bool BaseBrain::SetWholeRedundancyStruct(const ServerRedundancyConfig& config)
{
    return _CreateOrUpdateRedundancyConfig(
        [&](const ServerRedundancyConfigValue::ConstPtr& stored) {
            return !(static_cast<const ServerRedundancyConfig&>(*stored) == config);
        },
        [&](const ServerRedundancyConfigValue::Ptr& made) {
            static_cast<ServerRedundancyConfig&>(*made) = config;
        },
        L"Set.Whole.Server.Redundancy.Config");
}

// Changing the mode keeps the stored role, addresses and port; if nothing is stored, this creates
// a config with defaults in all fields but OperationMode.
bool BaseBrain::SetServerRunningMode(Redundancy::ServerRunningMode mode)
{
    return _CreateOrUpdateRedundancyConfig(
        [&](const ServerRedundancyConfigValue::ConstPtr& stored) { return stored->OperationMode != mode; },
        [&](const ServerRedundancyConfigValue::Ptr& made) { made->OperationMode = mode; },
        L"Set.Mode.Server.Redundancy.Config");
}

bool BaseBrain::SetServerRedundancyRole(Redundancy::RedundancyRole role)
{
    return _CreateOrUpdateRedundancyConfig(
        [&](const ServerRedundancyConfigValue::ConstPtr& stored) { return stored->Role != role; },
        [&](const ServerRedundancyConfigValue::Ptr& made) { made->Role = role; },
        L"Set.Role.Server.Redundancy.Config");
}

// A null address or a zero port leaves that field as it is, while an empty string counts as given
// and is stored. With nulls for the first three addresses, a new addressB1 and port 0, only
// RedundancyIpAddrB1 changes.
bool BaseBrain::SetRedundancyPeerLink(const wchar_t* addressA0, const wchar_t* addressA1,
                                      const wchar_t* addressB0, const wchar_t* addressB1, uint32_t port)
{
    // The checks in differs and the writes in assign must cover the same fields: one that is
    // assigned but not compared would be lost whenever it was the only change.
    const auto differs = [](const wchar_t* given, const std::wstring& stored) {
        return given != nullptr && stored != given;
    };
    const auto assign = [](const wchar_t* given, std::wstring& field) {
        if (given != nullptr) {
            field = given;
        }
    };
    return _CreateOrUpdateRedundancyConfig(
        [&](const ServerRedundancyConfigValue::ConstPtr& stored) {
            return differs(addressA0, stored->RedundancyIpAddrA0) ||
                   differs(addressA1, stored->RedundancyIpAddrA1) ||
                   differs(addressB0, stored->RedundancyIpAddrB0) ||
                   differs(addressB1, stored->RedundancyIpAddrB1) ||
                   (port != 0 && port != stored->RedundancyServerPort);
        },
        [&](const ServerRedundancyConfigValue::Ptr& made) {
            assign(addressA0, made->RedundancyIpAddrA0);
            assign(addressA1, made->RedundancyIpAddrA1);
            assign(addressB0, made->RedundancyIpAddrB0);
            assign(addressB1, made->RedundancyIpAddrB1);
            if (port != 0) {
                made->RedundancyServerPort = port;
            }
        },
        L"Set.IPaddrPort.Server.Redundancy.Config");
}

// This getter can write: when no state of the right type is stored, it makes one from a state
// reset by ClearConfig, stores it and returns that same object. Null comes back if the value
// cannot be created.
ServerOperationStateValue::ConstPtr BaseBrain::GetServerOperationState()
{
    const std::wstring& key = Redundancy::GetServerOperationStateStorageKey();
    if (auto stored = ServerOperationStateValue::Cast(_keyStorage->GetAnyTypeValue(key))) {
        return stored;
    }
    Redundancy::ServerOperationState state;
    state.ClearConfig();
    ServerOperationStateValue::Ptr value = ServerOperationStateValue::CreateNewValue(state);
    if (!value) {
        ErrInfo error("GetServerOperationState", __FILE__, __LINE__);
        error.StrError(L"ServerOperationState is not registered");
        return {};
    }
    _keyStorage->SetAnyTypeValue(key, value,
                                 Storage::OperationInfo::CreateSystem(L"CreateDefaultServerOperationState"));
    return value;
}

// Nothing is created here, unlike in the getters above; a missing config or state gives Inactive.
// Standalone is Active without a look at the operation state, which decides only in Redundancy
// mode.
Redundancy::ServicesControl BaseBrain::GetServicesControlState() const
{
    const auto config = ServerRedundancyConfigValue::Cast(
        _proxyStorage->GetAnyTypeValue(Redundancy::GetRedundancyConfigStorageKey()));
    if (!config) {
        return Redundancy::ServicesControl::Inactive;
    }
    switch (config->OperationMode) {
    case Redundancy::ServerRunningMode::Standalone:
        return Redundancy::ServicesControl::Active;
    case Redundancy::ServerRunningMode::Redundancy: {
        const auto state = ServerOperationStateValue::Cast(
            _proxyStorage->GetAnyTypeValue(Redundancy::GetServerOperationStateStorageKey()));
        return state ? state->GetServicesControlStateInRedundancyMode()
                     : Redundancy::ServicesControl::Inactive;
    }
    default:
        return Redundancy::ServicesControl::Inactive;
    }
}

Redundancy::RedundancyConnectionState BaseBrain::GetRedundancyMainLinkState() const
{
    // The source pointer is read without a lock, so this is confined to the brain thread, where
    // SetRedundancyLinkStateSource has it replaced.
    AssertBrainQueueThread();
    return _redundancyLinkStateSource ? _redundancyLinkStateSource->GetMainLinkState()
                                      : Redundancy::RedundancyConnectionState::StateDisconnected;
}

Redundancy::RedundancyConnectionState BaseBrain::GetRedundancyReserveLinkState() const
{
    AssertBrainQueueThread();
    return _redundancyLinkStateSource ? _redundancyLinkStateSource->GetReserveLinkState()
                                      : Redundancy::RedundancyConnectionState::StateDisconnected;
}

void BaseBrain::SendRedundancyControlCommand(Redundancy::RedundancyControlCmd command)
{
    FireAsyncEvent(std::make_shared<Redundancy::ServerControlOperationStateEvent>(command));
}

void BaseBrain::SetRedundancyLinkStateSource(std::shared_ptr<IRedundancyLinkStateSource> source)
{
    // The parameter is captured by reference, so the function has to finish before this method
    // returns; a queued call would find it gone.
    DoVoidFuncSync([&] { _redundancyLinkStateSource = std::move(source); });
}

}  // namespace Core
