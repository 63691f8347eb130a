// src/web/rest_controller.cpp
#include "web/rest_controller.h"

#include "config/app_config.h"
#include "web/listener_setup.h"

namespace quillon {

RestController::RestController(Core::IServiceBrain& brain, std::wstring workingPath)
    : WebController<RestService, RestServer>(brain, ControllerId::Rest, std::move(workingPath),
                                             L"RestController: ")
{}

RestController::~RestController() = default;

std::unique_ptr<RestService> RestController::CreateRestService() const
{
    return std::make_unique<RestService>(_brain);
}

std::shared_ptr<RestServer> RestController::CreateRestServer() const
{
    const auto config = _brain.GetValueT<AppConfigValue>();
    // The null test of config must stay first, since the later operands dereference it. A missing
    // _service also means no server, because the routers below bind to it by reference.
    if (!config || !config->RestServer.Enabled || config->RestServer.Addresses.empty() ||
        config->RestServer.Port == 0 || !_service) {
        return nullptr;
    }
    const auto& settings = config->RestServer;
    auto plans =
        PlanListeners(_workingPath, settings.Addresses, settings.Port, settings.TLSEnabled, _logPrefix);
    // Refused listeners are already left out of plans: with two addresses and one refused, the
    // server still opens on the other.
    if (plans.empty()) {
        return nullptr;
    }
    // Read once: the switch takes effect with the next server.
    const bool logRequests = _log && _log->IsLogEnabled(L"RestRouter");
    RestService& service = *_service;
    // The lambda may capture locals by reference because MakeListenerSettings calls it, once per
    // plan, before returning. The routers keep the reference to service afterwards, so _service
    // must outlive the server.
    auto listeners = MakeListenerSettings<RestRouter>(
        std::move(plans), settings.Port, [&] { return std::make_unique<RestRouter>(service, logRequests); });
    return std::make_shared<RestServer>(listeners, _brain);
}

void RegisterRestController()
{
    // No workingPath is passed, so the default empty one applies.
    Core::RegisterServiceController(ControllerId::Rest, [](Core::IServiceBrain& brain) {
        return std::make_unique<RestController>(brain);
    });
}

}  // namespace quillon
