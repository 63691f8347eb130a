// src/web/http_controller.cpp
#include "web/http_controller.h"

#include "config/app_config.h"
#include "web/listener_setup.h"

namespace quillon {

// Builds the auxiliary HTTP service and server from the stored configuration, and hands the
// service brain a factory for their controller. CreateHttpServer needs _service to be set first,
// since the routers it makes are all built on that one object.
HttpController::HttpController(Core::IServiceBrain& brain, std::wstring workingPath)
    : WebController<HttpService, HttpServer>(brain, ControllerId::Http, std::move(workingPath),
                                             L"HttpController: ")
{}

HttpController::~HttpController() = default;

std::unique_ptr<HttpService> HttpController::CreateHttpService() const
{
    return std::make_unique<HttpService>(_brain);
}

std::shared_ptr<HttpServer> HttpController::CreateHttpServer() const
{
    const auto config = _brain.GetValueT<AppConfigValue>();
    // Port 0 would let the system pick a port; here it means no server.
    if (!config || !config->HttpServer.Enabled || config->HttpServer.Addresses.empty() ||
        config->HttpServer.Port == 0 || !_service) {
        return nullptr;
    }
    const auto& settings = config->HttpServer;
    // Whether to use TLS is read from the REST server's settings, the addresses and port from this
    // server's own.
    auto plans = PlanListeners(_workingPath, settings.Addresses, settings.Port, config->RestServer.TLSEnabled,
                               _logPrefix);
    if (plans.empty()) {
        return nullptr;
    }
    // Read once, apart from the REST server's switch.
    const bool logRequests = _log && _log->IsLogEnabled(L"HttpRouter");
    HttpService& service = *_service;
    // Each call of the factory yields a new router, while the service behind them is shared.
    auto listeners = MakeListenerSettings<HttpRouter>(
        std::move(plans), settings.Port, [&] { return std::make_unique<HttpRouter>(service, logRequests); });
    return std::make_shared<HttpServer>(listeners, _brain);
}

void RegisterHttpController()
{
    Core::RegisterServiceController(ControllerId::Http, [](Core::IServiceBrain& brain) {
        return std::make_unique<HttpController>(brain);
    });
}

}  // namespace quillon
