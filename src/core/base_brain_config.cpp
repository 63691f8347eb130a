// src/core/base_brain_config.cpp
#include "core/base_brain_config.h"

#include "core/network_state.h"

namespace Core {

namespace {

// Converts the brain settings to and from JSON and names the storage keys kept out of
// synchronisation. Writing goes through the getters, so defaults fill the gaps. Reading goes
// through ReadMember, which turns a non-object input, a missing key or a JSON::Exception during
// conversion into nullopt, so a bad member costs only itself and not the whole record.
template <typename T> std::optional<T> ReadMember(const JSON::Value& in, const wchar_t* key)
{
    if (in.Type() != JSON::ObjectType_t::Object) {
        return std::nullopt;
    }
    const JSON::Value* member = in.FindEx(key).second;
    if (member == nullptr) {
        return std::nullopt;
    }
    try {
        return static_cast<T>(*member);
    } catch (const JSON::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

void BaseBrainConfig::GetToJson(JSON::Value& out) const
{
    out[L"OperationLogEnabled"] = GetOperationLogEnabled();
    out[L"OperationLogRetentionDays"] = GetOperationLogRetentionDays();
    out[L"OperationLogTotalBytesLimit"] = static_cast<unsigned long>(GetOperationLogTotalBytesLimit());
    out[L"RedundancyOperationLogEnabled"] = GetRedundancyOperationLogEnabled();
    out[L"WatchDogTimeoutSec"] = GetWatchDogTimeoutSec();
    out[L"IgnoreStorageReadFailure"] = GetIgnoreStorageReadFailure();
    out[L"NetworkMonitorEnabled"] = GetNetworkMonitorEnabled();
}

// Every override is assigned, so reading replaces the earlier set instead of merging into it. With
// a record holding only WatchDogTimeoutSec 30, that getter gives 30 and the other six settings
// fall back to _defaults.
bool BaseBrainConfig::SetFromJson(const JSON::Value& in)
{
    _operationLogEnabled = ReadMember<bool>(in, L"OperationLogEnabled");
    _operationLogRetentionDays = ReadMember<unsigned int>(in, L"OperationLogRetentionDays");
    _operationLogTotalBytesLimit = ReadMember<unsigned long>(in, L"OperationLogTotalBytesLimit");
    _redundancyOperationLogEnabled = ReadMember<bool>(in, L"RedundancyOperationLogEnabled");
    _watchDogTimeoutSec = ReadMember<unsigned int>(in, L"WatchDogTimeoutSec");
    _ignoreStorageReadFailure = ReadMember<bool>(in, L"IgnoreStorageReadFailure");
    _networkMonitorEnabled = ReadMember<bool>(in, L"NetworkMonitorEnabled");
    return true;
}

// The extern declaration in the header gives this const set external linkage; without it the name
// would be local to this source file.
const std::set<std::wstring> Def_ItemsExcludedFronRedundancySync = {
    L"ServerRedundancyConfig", L"ServerOperationState", L"BaseBrainConfig", L"NetworkState"};

// Naming the type id registers the builder before main, so stored settings can be read from files.
[[maybe_unused]] const wchar_t* const kBaseBrainConfigRegistered = BaseBrainConfigValue::GetStaticTypeId();
[[maybe_unused]] const wchar_t* const kNetworkStateRegistered = NetworkStateValue::GetStaticTypeId();

}  // namespace Core
