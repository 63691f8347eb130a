// src/web/rest_router.h
#pragma once

#include "web/router.h"

namespace quillon {

class RestService;

// The routes of the REST API over one service; every other request gets a bare 404. One router per
// listener, all sharing the service, which must outlive them.
class RestRouter : public Web::Restinio::Router
{
public:
    RestRouter(RestService& service, bool logRequests);
    ~RestRouter() override;

private:
    void InitRestHandlers();

    RestService& _service;
};

}  // namespace quillon
