#pragma once

#include "common/json/json_value.h"
#include "common/numbers/random.h"
#include "peer/redundancy_types.h"
#include "storage/value_base.h"

#include <cstdint>
#include <string>

namespace Redundancy {

// A server's running state with the identity of the configuration it runs. An all-zero GUID means that
// no configuration is loaded. One per storage.
struct ServerOperationState
{
    ServerRunningState RunningState = ServerRunningState::Stopped;
    Random::UUIDdata ConfigGUID;
    uint64_t Generation = 0;

    bool operator==(const ServerOperationState& other) const
    {
        return RunningState == other.RunningState && ConfigGUID == other.ConfigGUID &&
               Generation == other.Generation;
    }
    bool operator!=(const ServerOperationState& other) const { return !(*this == other); }

    // Clears out and writes "RunningState", "ConfigGUID" and "Generation".
    void GetToJson(JSON::Value& out) const;
    // A missing state reads as Failure, a missing generation as 0, and a missing or unreadable GUID as all
    // zero. Always true.
    bool SetFromJson(const JSON::Value& in);

    // Stopped, generation 1 and a fresh GUID.
    void InitConfig();
    void InitConfigKeepState();
    // Stopped, generation 0 and the zero GUID.
    void ClearConfig();
    void ClearConfigKeepState();

    // Inactive without a configuration; otherwise Standby or Active as the running state says, Inactive
    // for every other state.
    ServicesControl GetServicesControlStateInRedundancyMode() const;
};

inline constexpr wchar_t ServerOperationStateTypeId[] = L"ServerOperationState";
using ServerOperationStateValue = Storage::Value<ServerOperationState, ServerOperationStateTypeId, true>;

// The key is the type id: one value per storage.
const std::wstring& GetServerOperationStateStorageKey();

}  // namespace Redundancy
