#include "service/vel_brain.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/mixer_config.h"
#include "service/factory.h"
#include "storage/key_storage.h"

#include <utility>
#include <vector>

namespace VelQuillon {

using quillon::AppConfigValue;

Brain::Brain(const Core::BaseBrainInfo& info) : quillon::Brain(info)
{
    _Log(L"Create");
}

Brain::Brain(const Core::BaseBrainInfo& info, Core::BaseBrainSeams seams,
             Core::ServiceControllerFactories controllers)
    : quillon::Brain(info, std::move(seams), std::move(controllers))
{
    _Log(L"Create");
}

Brain::~Brain()
{
    _Log(L"Destroy");
    // The filer's edit pass calls this brain's settings check: it stops before this part of the brain goes.
    // After a Deinit this changes nothing.
    Core::BaseBrain::Deinit();
}

ErrInfo Brain::Init()
{
    _Log(L"Init begin");
    ErrInfo result = quillon::Brain::Init();
    if (result.IsOk()) {
        _Log(L"Init OK");
    }
    return result;
}

ErrInfo Brain::_setAppConfig()
{
    return _SetAppConfig(L"CreateQuillonConfigInfo", true);
}

ErrInfo Brain::ValidateAppConfig()
{
    ErrInfo result = quillon::Brain::ValidateAppConfig();
    const auto& storage = GetKeyStorage();
    const auto config = storage->GetValue<AppConfigValue>(quillon::AppConfigTypeId);
    if (!config) {
        return result.StrError(L"Can't open AppConfig");
    }
    const bool makePair = _MakesDefaultPair(*storage, *config);

    // The audio clock runs by the stored settings and the default pair is made of them: what this start
    // can not run by ends it before anything is made or stored, and what it corrects is stored (with the
    // pair, when one is made), so that the clock and the drivers run by the same values.
    quillon::AppConfig fitted = *config;
    std::vector<std::wstring> corrections;
    std::vector<std::wstring> remarks;
    if (ErrInfo fit = quillon::FitAppConfigToStart(fitted, makePair, corrections, remarks); !fit.IsOk()) {
        return fit;
    }
    AppConfigValue::Ptr corrected;
    if (!corrections.empty()) {
        corrected = config->Clone();
        if (!corrected) {
            return result.StrError(L"Can't correct AppConfig");
        }
        static_cast<quillon::AppConfig&>(*corrected) = fitted;
    }
    // Said once the start goes on with them.
    const auto logCorrections = [&corrections, &remarks] {
        for (const auto* texts : {&corrections, &remarks}) {
            for (const std::wstring& text : *texts) {
                if (const auto log = Environment()->DebugLog()) {
                    log->LogRecord(L"QuillonBrain: " + text, 0);
                }
            }
        }
    };
    if (!makePair) {
        logCorrections();
        if (corrected) {
            SetValueT<AppConfigValue>(corrected,
                                      Storage::OperationInfo::CreateSystem(L"CorrectQuillonAppConfig"));
        }
        return result;
    }

    const quillon::Factory::VelorumService made = quillon::Factory::CreateVelorumService(fitted);
    if (!made.velorum) {
        result.AddError(L"Can't create Velorum driver");
    }
    if (!made.service) {
        result.AddError(L"Can't create service driver");
    }
    // Half a pair would be stored for good (no later start makes defaults once a driver exists) and
    // run without its partner: the pair is stored whole or not at all.
    if (!made.velorum || !made.service) {
        return result.AddError(L"The default pair of drivers is not stored");
    }
    logCorrections();
    std::vector<Storage::SetValuesArgItem> batch;
    if (corrected) {
        batch.push_back({quillon::AppConfigTypeId, corrected});
    }
    for (const auto& driver : {made.service, made.velorum}) {
        batch.push_back({driver->DriverId, driver});
        if (auto debug = quillon::Factory::CreateDriverDebugParams(driver->DriverId)) {
            batch.push_back({debug->GetStorageKey(), debug});
        }
    }
    if (made.mixer) {
        batch.push_back({quillon::MixerConfigTypeId, made.mixer});
    }
    storage->SetValues(std::move(batch), Storage::OperationInfo::CreateSystem(
                                             L"quillon::validate_drivers::quillon_drivers_modified"));
    return result;
}

ErrInfo Brain::CheckEditedAppConfig(const quillon::AppConfig& edited) const
{
    quillon::AppConfig fitted = edited;
    std::vector<std::wstring> corrections;
    std::vector<std::wstring> remarks;
    return quillon::FitAppConfigToStart(fitted, _MakesDefaultPair(*GetProxyStorage(), edited), corrections,
                                        remarks);
}

bool Brain::_MakesDefaultPair(const Storage::IKeyStorage& storage, const quillon::AppConfig& config) const
{
    // An existing configuration is never completed, and a storage without a service type stays empty.
    if (config.AppServiceType == Velorum::Core::ServiceType::Undefined || _UnreadDriverConfigs() != 0) {
        return false;
    }
    bool anyDriver = false;
    storage.EnumerateValues<quillon::DriverConfigValue>(
        [&anyDriver](const std::wstring&, const quillon::DriverConfigValue::ConstPtr&) {
            anyDriver = true;
            return false;
        });
    return !anyDriver;
}

AppConfigValue::ConstPtr Brain::GetConfig() const
{
    return GetValueT<AppConfigValue>();
}

std::wstring Brain::GetId() const
{
    const auto config = GetConfig();
    return config ? config->Id : std::wstring();
}

}  // namespace VelQuillon
