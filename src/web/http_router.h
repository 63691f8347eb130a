// src/web/http_router.h
#pragma once

#include "web/router.h"

#include <string>

namespace Core {
class BaseBrain;
}

namespace quillon {

// What the auxiliary server's routers stand on.
class HttpService
{
public:
    explicit HttpService(Core::BaseBrain& brain) : _brain(brain) {}
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // The stored AppConfig's build version, read through the storage proxy; empty without one.
    std::wstring getVersion() const;

private:
    Core::BaseBrain& _brain;
};

// The auxiliary server's request handler: GET "/" answers a greeting, everything else a bare 404.
class HttpRouter : public Web::Restinio::Router
{
public:
    HttpRouter(HttpService& service, bool logRequests);
    ~HttpRouter() override;

    void InitHandlers();

    // Answers a plain-text report of a POST request: its target, its header fields and, for a form
    // body, its parameters. No route uses it. Throws when a form body is no valid form encoding.
    Web::Restinio::RequestStatus handle_post_body(const Web::Restinio::RequestHandle& request) const;

private:
    HttpService& _service;
};

}  // namespace quillon
