// src/web/http_controller.h
#pragma once

#include "web/http_router.h"
#include "web/web_controller.h"

#include <memory>
#include <string>
#include <vector>

namespace quillon {

// The auxiliary server's listeners: one per "HttpServer" address, all on its port.
class HttpServer : public WebServer<HttpRouter>
{
public:
    HttpServer(std::vector<Web::Restinio::HttpServer<HttpRouter>::Settings>& settings,
               Core::IServiceBrain& brain)
        : WebServer<HttpRouter>(settings, brain)
    {}
};

// Controller 3 of the service brain: runs the auxiliary HTTP server from the brain's start event to its
// stop event. It is HTTPS exactly when the REST server is ("RestServer" / "TLSEnabled"), with the same
// files.
class HttpController : public WebController<HttpService, HttpServer>
{
public:
    // workingPath: the folder whose "certs/rest" holds the TLS files; empty for the process's working
    // folder.
    explicit HttpController(Core::IServiceBrain& brain, std::wstring workingPath = {});
    ~HttpController() override;

    std::unique_ptr<HttpService> CreateHttpService() const;
    // Empty when the stored "HttpServer" settings ask for no server, or no listener may open. Brain
    // thread; throws when the TLS files cannot be used.
    std::shared_ptr<HttpServer> CreateHttpServer() const;

protected:
    std::unique_ptr<HttpService> _MakeService() const override { return CreateHttpService(); }
    std::shared_ptr<HttpServer> _MakeServer() const override { return CreateHttpServer(); }
};

// Puts the auxiliary HTTP controller into the service's controller table as controller 3.
void RegisterHttpController();

}  // namespace quillon
