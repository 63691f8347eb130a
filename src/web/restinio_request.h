// src/web/restinio_request.h
#pragma once

// Where RESTinio's request meets the routes' own types. Only the listener's files and the adaptor
// include this header.
#include "web/http_request.h"
#include "web/restinio_include.h"

#include <restinio/message_builders.hpp>

#include <functional>

namespace Web::Restinio {

using ReplyBuilder = restinio::response_builder_t<restinio::restinio_controlled_output_t>;

struct Request::Native
{
    restinio::request_handle_t handle;
    // Set by a listener, which sends the reply itself, told the size of its body; without it Respond sends
    // it at once.
    std::function<void(ReplyBuilder&&, size_t)> send;
};

struct RouteParams::Native
{
    restinio::router::route_params_t params;
};

// The routes' view of a request RESTinio read; send, when set, takes the reply.
RequestHandle MakeRequest(restinio::request_handle_t request,
                          std::function<void(ReplyBuilder&&, size_t)> send = {});

restinio::request_handling_status_t ToRestinio(RequestStatus status);
restinio::http_method_id_t ToRestinio(HttpMethod method);

}  // namespace Web::Restinio
