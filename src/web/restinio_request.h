// src/web/restinio_request.h
#pragma once

// Where RESTinio's request meets the routes' own types. Only the listener's files and the adaptor
// include this header.
#include "web/http_request.h"
#include "web/restinio_include.h"

namespace Web::Restinio {

struct Request::Native
{
    restinio::request_handle_t handle;
};

struct RouteParams::Native
{
    restinio::router::route_params_t params;
};

// The routes' view of a request RESTinio read.
RequestHandle MakeRequest(restinio::request_handle_t request);

restinio::request_handling_status_t ToRestinio(RequestStatus status);
restinio::http_method_id_t ToRestinio(HttpMethod method);

}  // namespace Web::Restinio
