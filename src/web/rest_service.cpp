// src/web/rest_service.cpp
#include "web/rest_service.h"

#include "common/string_format.h"
#include "config/app_config.h"
#include "config/driver_id.h"
#include "core/base_brain.h"
#include "engine/messages/abonent_service_events.h"
#include "storage/key_storage.h"

#include <functional>
#include <utility>

namespace quillon {

namespace {

// What a step leaves for its caller. Shared with the step, so a step the caller stopped waiting for
// never writes into a finished call.
template <typename T> struct StepOutcome
{
    ErrInfo error;
    T value{};
};

template <typename T> cmn::ValueOrErrInfoBase<T> Finish(ErrInfo& result, StepOutcome<T>& outcome)
{
    if (!result.IsOk()) {
        return cmn::ValueOrErrInfoBase<T>(std::move(result));
    }
    if (!outcome.error.IsOk()) {
        return cmn::ValueOrErrInfoBase<T>(std::move(outcome.error));
    }
    return cmn::ValueOrErrInfoBase<T>(std::move(outcome.value));
}

// Copies of every record stored as StoredValue, in the storage's order.
template <typename Record, typename StoredValue>
std::vector<Record> CopyAll(const Storage::IKeyStorage& storage)
{
    std::vector<Record> out;
    storage.EnumerateValues<StoredValue>(
        [&](const std::wstring&, const typename StoredValue::ConstPtr& value) {
            out.push_back(static_cast<const Record&>(*value));
            return true;
        });
    return out;
}

}  // namespace

std::shared_ptr<Storage::OperationInfo> createOperationInfo(const std::wstring& operationName,
                                                            const std::wstring& description)
{
    auto info = Storage::OperationInfo::Create();
    info->operationName = operationName;
    info->description = description;
    return info;
}

void RestService::_Step(const std::function<void()>& step, ErrInfo& result) const
{
    switch (_brain.TryDoVoidFuncSync(step)) {
    case Core::BrainCallResult::Done:
        return;
    case Core::BrainCallResult::NotRunning:
        result.GenericError(503, L"Service is stopping");
        return;
    case Core::BrainCallResult::TimedOut:
        result.GenericError(503, L"Service did not answer in time");
        return;
    }
}

cmn::ValueOrErrInfoBase<std::wstring> RestService::getVersion() const
{
    ErrInfo result("getVersion", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::wstring>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain] {
            if (const auto config =
                    AppConfigValue::Cast(brain.GetKeyStorage()->GetAnyTypeValue(AppConfigTypeId))) {
                outcome->value = config->DeviceVersion.BuildVersion;
            }
        },
        result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<std::vector<DriverConfig>> RestService::getDrivers()
{
    ErrInfo result("getDrivers", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::vector<DriverConfig>>>();
    Core::BaseBrain& brain = _brain;
    _Step([outcome,
           &brain] { outcome->value = CopyAll<DriverConfig, DriverConfigValue>(*brain.GetKeyStorage()); },
          result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<std::vector<DriverState>> RestService::getDriverStates()
{
    ErrInfo result("getDriverStates", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<std::vector<DriverState>>>();
    Core::BaseBrain& brain = _brain;
    _Step([outcome,
           &brain] { outcome->value = CopyAll<DriverState, DriverStateValue>(*brain.GetKeyStorage()); },
          result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<DriverConfig> RestService::getDriver(const std::wstring& id)
{
    ErrInfo result("getDriver", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<DriverConfig>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, id] {
            if (const auto stored = brain.GetValueT<DriverConfigValue>(id)) {
                outcome->value = *stored;
            } else {
                outcome->error =
                    ErrInfo("getDriver", __FILE__, __LINE__).GenericError(404, L"Driver not found");
            }
        },
        result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<DriverState> RestService::getDriverState(const std::wstring& id)
{
    ErrInfo result("getDriverState", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<DriverState>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, key = DriverState::GetStorageKey(id)] {
            if (const auto stored = brain.GetValueT<DriverStateValue>(key)) {
                outcome->value = *stored;
            } else {
                outcome->error = ErrInfo("getDriverState", __FILE__, __LINE__)
                                     .GenericError(404, L"Device state not found");
            }
        },
        result);
    return Finish(result, *outcome);
}

cmn::ValueOrErrInfoBase<DriverConfig> RestService::createDriver(const DriverConfig& config)
{
    ErrInfo result("createDriver", __FILE__, __LINE__);
    // An empty id used to pass as a success that stored nothing.
    if (config.DriverId.empty()) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(
            std::move(result.GenericError(422, L"Driver id is empty")));
    }
    if (!IsPathSafeDriverId(config.DriverId)) {
        return cmn::ValueOrErrInfoBase<DriverConfig>(
            std::move(result.GenericError(422, L"Invalid driver id")));
    }
    const DriverConfigValue::Ptr created = DriverConfigValue::CreateNewValue(config);
    if (!created) {
        throw std::logic_error("RestService: the driver configuration type is not registered");
    }
    auto outcome = std::make_shared<StepOutcome<DriverConfig>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, created] {
            const auto existing = brain.GetKeyStorage()->GetAnyTypeValue(created->DriverId);
            if (DriverConfigValue::Cast(existing)) {
                outcome->error = ErrInfo("createDriver", __FILE__, __LINE__)
                                     .GenericError(409, L"Driver with the same ID already exists");
                return;
            }
            // Another record under the key (AppConfig, a state) must not be replaced by a configuration.
            if (existing) {
                outcome->error = ErrInfo("createDriver", __FILE__, __LINE__)
                                     .GenericError(409, L"Driver id is used by another record");
                return;
            }
            brain.SetValueT<DriverConfigValue>(created->DriverId, created, nullptr);
            outcome->value = *created;
        },
        result);
    return Finish(result, *outcome);
}

ErrInfo RestService::changeDriver(const DriverConfig& config)
{
    ErrInfo result("changeDriver", __FILE__, __LINE__);
    if (!IsPathSafeDriverId(config.DriverId)) {
        return result.GenericError(422, L"Invalid driver id");
    }
    const DriverConfigValue::Ptr changed = DriverConfigValue::CreateNewValue(config);
    if (!changed) {
        throw std::logic_error("RestService: the driver configuration type is not registered");
    }
    auto outcome = std::make_shared<StepOutcome<bool>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, changed] {
            const auto& storage = brain.GetKeyStorage();
            if (!storage->GetValue<DriverConfigValue>(changed->DriverId)) {
                outcome->error =
                    ErrInfo("changeDriver", __FILE__, __LINE__).GenericError(400, L"Driver doesn't exist");
                return;
            }
            storage->SetAnyTypeValue(changed->DriverId, changed, nullptr);
        },
        result);
    if (result.IsOk() && !outcome->error.IsOk()) {
        result = std::move(outcome->error);
    }
    return result;
}

ErrInfo RestService::deleteDriver(const std::wstring& id)
{
    ErrInfo result("deleteDriver", __FILE__, __LINE__);
    auto outcome = std::make_shared<StepOutcome<bool>>();
    Core::BaseBrain& brain = _brain;
    _Step(
        [outcome, &brain, id] {
            const auto& storage = brain.GetKeyStorage();
            if (!storage->GetValue<DriverConfigValue>(id)) {
                outcome->error =
                    ErrInfo("deleteDriver", __FILE__, __LINE__).GenericError(404, L"Driver config not found");
                return;
            }
            std::vector<Storage::SetValuesArgItem> items;
            items.push_back({id, nullptr});
            const std::wstring stateKey = DriverState::GetStorageKey(id);
            if (storage->GetValue<DriverStateValue>(stateKey)) {
                items.push_back({stateKey, nullptr});
            }
            storage->SetValues(
                std::move(items),
                createOperationInfo(
                    L"deleteDriver",
                    wstring_format(L"Deletion of driver Id:%ls requested through REST API", id)));
        },
        result);
    if (result.IsOk() && !outcome->error.IsOk()) {
        result = std::move(outcome->error);
    }
    return result;
}

ErrInfo RestService::changeAbonentServicesSetup(const std::wstring& id, std::vector<AbonentSetup>& setups)
{
    ErrInfo result("changeAbonentServicesSetup", __FILE__, __LINE__);
    auto event = std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(id, setups);
    Core::BaseBrain& brain = _brain;
    _Step([&brain, event] { brain.FireAsyncEvent(event); }, result);
    return result;
}

}  // namespace quillon
