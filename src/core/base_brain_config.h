// src/core/base_brain_config.h
#pragma once

#include "common/json/json_value.h"
#include "storage/value_base.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace Core {

// The defaults of the brain settings, supplied by the program.
struct DefaultBaseBrainConfig
{
    bool NetworkMonitorEnabled = true;
    bool OperationLogEnabled = false;
    uint32_t OperationLogRetentionDays = 365;
    uint64_t OperationLogTotalBytesLimit = 0;
    bool RedundancyOperationLogEnabled = true;
    uint32_t WatchDogTimeoutSec = 0;
    bool IgnoreStorageReadFailure = false;
};

// The stored brain settings: the program's defaults plus the overrides read from the stored record.
// Writing emits every effective value, so a record once stored carries all of them as overrides.
class BaseBrainConfig
{
public:
    bool GetNetworkMonitorEnabled() const
    {
        return _networkMonitorEnabled.value_or(_defaults.NetworkMonitorEnabled);
    }
    bool GetOperationLogEnabled() const
    {
        return _operationLogEnabled.value_or(_defaults.OperationLogEnabled);
    }
    uint32_t GetOperationLogRetentionDays() const
    {
        return _operationLogRetentionDays.value_or(_defaults.OperationLogRetentionDays);
    }
    uint64_t GetOperationLogTotalBytesLimit() const
    {
        return _operationLogTotalBytesLimit.value_or(_defaults.OperationLogTotalBytesLimit);
    }
    bool GetRedundancyOperationLogEnabled() const
    {
        return _redundancyOperationLogEnabled.value_or(_defaults.RedundancyOperationLogEnabled);
    }
    uint32_t GetWatchDogTimeoutSec() const
    {
        return _watchDogTimeoutSec.value_or(_defaults.WatchDogTimeoutSec);
    }
    bool GetIgnoreStorageReadFailure() const
    {
        return _ignoreStorageReadFailure.value_or(_defaults.IgnoreStorageReadFailure);
    }

    void SetNetworkMonitorEnabled(bool value) { _networkMonitorEnabled = value; }
    void SetOperationLogEnabled(bool value) { _operationLogEnabled = value; }
    void SetOperationLogRetentionDays(uint32_t value) { _operationLogRetentionDays = value; }
    void SetOperationLogTotalBytesLimit(uint64_t value) { _operationLogTotalBytesLimit = value; }
    void SetWatchDogTimeoutSec(uint32_t value) { _watchDogTimeoutSec = value; }
    void SetIgnoreStorageReadFailure(bool value) { _ignoreStorageReadFailure = value; }

    // Replaces the defaults; the overrides stay.
    void SetDefaultValues(const DefaultBaseBrainConfig& defaults) { _defaults = defaults; }

    void GetToJson(JSON::Value& out) const;
    // A member that is missing or does not convert leaves its override absent. Always succeeds.
    bool SetFromJson(const JSON::Value& in);

private:
    DefaultBaseBrainConfig _defaults;
    std::optional<bool> _operationLogEnabled;
    std::optional<uint32_t> _operationLogRetentionDays;
    std::optional<uint64_t> _operationLogTotalBytesLimit;
    std::optional<bool> _redundancyOperationLogEnabled;
    std::optional<uint32_t> _watchDogTimeoutSec;
    std::optional<bool> _ignoreStorageReadFailure;
    std::optional<bool> _networkMonitorEnabled;
};

inline constexpr wchar_t BaseBrainConfigTypeId[] = L"BaseBrainConfig";
using BaseBrainConfigValue = Storage::Value<BaseBrainConfig, BaseBrainConfigTypeId, true>;

// Storage keys that redundant servers never synchronise.
extern const std::set<std::wstring> Def_ItemsExcludedFronRedundancySync;

}  // namespace Core
