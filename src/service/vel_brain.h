#pragma once

#include "config/app_config.h"
#include "service/brain.h"

#include <string>

namespace VelQuillon {

// The brain the service runs: its settings step stores a new settings value at once, and its settings
// validation writes the default pair of drivers when the storage holds none and the settings name a
// service type.
class Brain : public quillon::Brain
{
public:
    explicit Brain(const Core::BaseBrainInfo& info);
    Brain(const Core::BaseBrainInfo& info, Core::BaseBrainSeams seams,
          Core::ServiceControllerFactories controllers);
    ~Brain() override;

    ErrInfo Init() override;
    // Fits the stored settings to what the start runs by (quillon::FitAppConfigToStart): fails naming a
    // value it can not run by, stores the ones it corrects (each logged) and logs a cycle or rate it runs
    // beyond a driver's bounds. Then, when no driver configuration is stored, the service driver of
    // "AppServiceType" and the server-link driver with their debug parameters and links, in one batch;
    // fails without stored settings or when a default driver could not be made, and then nothing is
    // stored.
    ErrInfo ValidateAppConfig() override;
    // The check of ValidateAppConfig as the next start would give the settings, so that an edit of them
    // never keeps the service from coming back.
    ErrInfo CheckEditedAppConfig(const quillon::AppConfig& edited) const override;

    // The stored settings, or empty. Brain thread, or before Start.
    quillon::AppConfigValue::ConstPtr GetConfig() const;
    // Their "Id", or empty.
    std::wstring GetId() const;

protected:
    ErrInfo _setAppConfig() override;

private:
    // Whether a start with these settings makes the default pair of drivers: none is stored (or left
    // out unread) and "AppServiceType" names a type.
    bool _MakesDefaultPair(const Storage::IKeyStorage& storage, const quillon::AppConfig& config) const;
};

}  // namespace VelQuillon
