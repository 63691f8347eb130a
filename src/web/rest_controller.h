// src/web/rest_controller.h
#pragma once

#include "web/rest_router.h"
#include "web/rest_service.h"
#include "web/web_controller.h"

#include <memory>
#include <string>
#include <vector>

namespace quillon {

// The REST API's listeners: one per "RestServer" address, all on its port, each with its own router over
// the one REST service.
class RestServer : public WebServer<RestRouter>
{
public:
    RestServer(std::vector<Web::Restinio::HttpServer<RestRouter>::Settings>& settings,
               Core::IServiceBrain& brain)
        : WebServer<RestRouter>(settings, brain)
    {}
};

// Controller 2 of the service brain: runs the REST API from the brain's start event to its stop event.
class RestController : public WebController<RestService, RestServer>
{
public:
    // workingPath: the folder whose "certs/rest" holds the TLS files; empty for the process's working
    // folder.
    explicit RestController(Core::IServiceBrain& brain, std::wstring workingPath = {});
    ~RestController() override;

    std::unique_ptr<RestService> CreateRestService() const;
    // Empty when the stored "RestServer" settings ask for no server, or no listener may open. Brain
    // thread; throws when the TLS files cannot be used.
    std::shared_ptr<RestServer> CreateRestServer() const;

protected:
    std::unique_ptr<RestService> _MakeService() const override { return CreateRestService(); }
    std::shared_ptr<RestServer> _MakeServer() const override { return CreateRestServer(); }
};

// Puts the REST controller into the service's controller table as controller 2.
void RegisterRestController();

}  // namespace quillon
