// src/web/restinio_request.cpp
// The routes' types over RESTinio's: the request view, express route matching and RESTinio's parsers.
#include "web/restinio_request.h"

#include "common/text/text_convert.h"
#include "web/router.h"
#include "web/router_texts.h"

#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/uri_helpers.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Web::Restinio {

// ---- the request view ----

Request::Request(std::unique_ptr<Native> native) : _native(std::move(native)) {}

// Defaulted here because the unique_ptr can destroy Native only where that type is complete.
Request::~Request() = default;

RequestId Request::Id() const
{
    return _native->handle->request_id();
}

ConnectionId Request::Connection() const
{
    return _native->handle->connection_id();
}

std::string_view Request::MethodName() const
{
    return _native->handle->header().method().c_str();
}

// The view points into the header's own string, so it holds only while the request is alive.
std::string_view Request::Target() const
{
    return _native->handle->header().request_target();
}

const std::string& Request::Body() const
{
    return _native->handle->body();
}

size_t Request::FieldCount() const
{
    return _native->handle->header().fields_count();
}

// Null when the request has no such field, so a caller can tell an absent field from an empty one.
const std::string* Request::Field(std::string_view name) const
{
    return _native->handle->header().try_get_field(name);
}

void Request::ForEachField(const std::function<void(std::string_view, std::string_view)>& visit) const
{
    _native->handle->header().for_each_field(
        [&](const restinio::http_header_field_t& field) { visit(field.name(), field.value()); });
}

// Uses the response up: the body is moved out of it, so it can't be sent a second time.
RequestStatus Request::Respond(Response&& response) const
{
    const StatusLine& status = response.Status();
    auto builder = _native->handle->create_response(
        restinio::http_status_line_t(restinio::http_status_code_t(status.Code), status.Reason));
    for (const auto& [name, value] : response.Fields())
        builder.append_header(name, value);
    auto& body = response.BodyPart();
    // The size is taken before each move, because afterwards the text or pointer no longer tells
    // it.
    size_t size = 0;
    if (auto* text = std::get_if<std::string>(&body)) {
        size = text->size();
        builder.set_body(std::move(*text));
    } else if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&body)) {
        size = *shared ? (*shared)->size() : 0;
        // Hands over the shared pointer, not the bytes, so one large text can serve several
        // replies without being copied.
        builder.set_body(restinio::writable_item_t(std::move(*shared)));
    }
    // With a send hook, the hook gets the filled builder and the body size and has to finish the
    // reply itself; without one, done() sends it here.
    if (_native->send)
        _native->send(std::move(builder), size);
    else
        builder.done();
    return RequestStatus::Accepted;
}

restinio::http_method_id_t ToRestinio(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Delete:
        return restinio::http_method_delete();
    case HttpMethod::Get:
        return restinio::http_method_get();
    case HttpMethod::Head:
        return restinio::http_method_head();
    case HttpMethod::Post:
        return restinio::http_method_post();
    case HttpMethod::Put:
        return restinio::http_method_put();
    case HttpMethod::Connect:
        return restinio::http_method_connect();
    case HttpMethod::Options:
        return restinio::http_method_options();
    case HttpMethod::Trace:
        return restinio::http_method_trace();
    case HttpMethod::Patch:
        return restinio::http_method_patch();
    }
    // Reached when the value matches none of the cases above. Router::Add converts the method
    // before it stores the route, so the throw leaves the route list unchanged.
    throw std::invalid_argument("unknown HTTP method");
}

// An empty send function is allowed: Respond then completes the reply directly.
RequestHandle MakeRequest(restinio::request_handle_t request,
                          std::function<void(ReplyBuilder&&, size_t)> send)
{
    return std::make_shared<const Request>(
        std::make_unique<Request::Native>(Request::Native{std::move(request), std::move(send)}));
}

// Anything but Accepted counts as not handled, which leaves it to RESTinio to answer the client.
restinio::request_handling_status_t ToRestinio(RequestStatus status)
{
    return status == RequestStatus::Accepted ? restinio::request_accepted() : restinio::request_not_handled();
}

// ---- route parameters ----

RouteParams::RouteParams(std::unique_ptr<Native> native) : _native(std::move(native)) {}
// Moving passes on the pointer while Native stays in place, so views already taken remain valid.
// The source is left with a null pointer and must not be read.
RouteParams::RouteParams(RouteParams&&) noexcept = default;
RouteParams& RouteParams::operator=(RouteParams&&) noexcept = default;
RouteParams::~RouteParams() = default;

std::optional<std::string_view> RouteParams::Get(std::string_view name) const
{
    if (const auto value = _native->params.get_param(name))
        return *value;
    return std::nullopt;
}

// Unlike Get, this throws when the route has no parameter of that name; inside a route handler
// that ends as the 500 of _Dispatch.
std::string_view RouteParams::operator[](std::string_view name) const
{
    return _native->params[name];
}

// ---- express routes ----

struct Router::Routes
{
    struct Route
    {
        // Matches only; the handler below answers.
        restinio::router::express_route_entry_t<> matcher;
        RouteHandler handler;
    };
    // Kept in the order of the Add calls, which is the order of matching: the first route that
    // matches and passes the filter wins.
    std::vector<Route> list;
};

Router::Router(bool logRequests) : _logRequests(logRequests), _routes(std::make_unique<Routes>()) {}

Router::~Router() = default;

// Must not run while _Dispatch walks the list, since push_back may move the routes to new memory.
void Router::Add(HttpMethod method, const std::string& route, RouteHandler handler)
{
    _routes->list.push_back(Routes::Route{
        restinio::router::express_route_entry_t<>(ToRestinio(method), route, {}), std::move(handler)});
}

// Refuses unreadable request lines and targets first, then tries the routes in order, and turns to
// the unhandled hook only when none took the request. What a filter or handler throws becomes an
// error reply here.
RequestStatus Router::_Dispatch(const RequestHandle& request) const
{
    using TargetPath = restinio::router::impl::target_path_holder_t;
    const restinio::http_request_header_t& header = request->GetNative().handle->header();
    if (header.http_major() == 0) {
        // The listener's parser reads a request line cut short by a raw CR or LF as one without a
        // version; what follows the cut would pass for header fields.
        return _ReplyError(request, ServiceException(kBadRequestLineTitle, 400,
                                                     "a CR or LF ends the request line before its version"));
    }
    // The path stops before the query, so "/a?b=1" is matched as "/a". It is a view into the
    // header, which lets the loop build the target from it again.
    const restinio::string_view_t path = header.path();
    std::optional<TargetPath> target;
    // Kept apart from the try around the loop, so that a bad target answers 400 and not the 500
    // given for unexpected exceptions.
    try {
        target.emplace(path);
    } catch (const std::exception& e) {
        // A broken percent-escape: the client gets an answer, not a dropped connection.
        return _ReplyError(request, ServiceException(kBadTargetTitle, 400, e.what()));
    }

    try {
        for (const auto& route : _routes->list) {
            restinio::router::route_params_t params;
            // A match hands the normalised target over to the parameters, so a route the filter
            // refuses leaves the holder empty: the next route gets a fresh one.
            if (!target)
                target.emplace(path);
            // A route that doesn't match leaves the target as it was, so the next one can use it
            // without normalising the path again.
            if (!route.matcher.match(header, *target, params))
                continue;
            target.reset();
            // A refusal by the filter skips this route but doesn't end the search: a later route
            // may still match, and if none does the request counts as unhandled.
            if (_preRoute && !_preRoute(request))
                continue;
            return route.handler(request, RouteParams(std::make_unique<RouteParams::Native>(
                                              RouteParams::Native{std::move(params)})));
        }
    } catch (const ServiceException& e) {
        // Comes first so that the status chosen by the thrower is kept, such as the 422 or 400 of
        // GetKeyFromArgs.
        return _ReplyError(request, e);
    } catch (const std::exception& e) {
        return _ReplyError(request, ServiceException(kUnexpectedTitle, 500, e.what()));
    } catch (...) {
        return _ReplyError(request, ServiceException(kUnexpectedTitle, 500, ""));
    }

    // Runs outside the try above, so whatever this hook throws goes to the caller of _Dispatch.
    if (_unhandled)
        return _unhandled(request);
    if (_logRequests)
        LogNotHandledRequest(request);
    return RequestStatus::NotHandled;
}

// Meant to be called from a route handler, where _Dispatch turns its exceptions into replies: 422
// for a missing parameter, 400 for one that can't be read.
std::wstring GetKeyFromArgs(const RouteParams& params, const std::string& key)
{
    const auto value = params.Get(key);
    if (!value)
        throw ServiceException(kBadJsonTitle, 422, "");
    std::string decoded;
    try {
        // Borrows the query parser for its percent-decoding. Text without "=" comes back as the
        // query's tag, so "a%20b" gives "a b".
        const auto parsed =
            restinio::parse_query<restinio::parse_query_traits::javascript_compatible>(*value);
        // The tag is a view into the parsed object's buffer, so it is copied before that object
        // goes out of scope.
        if (const auto tag = parsed.tag())
            decoded.assign(tag->data(), tag->size());
    } catch (const std::exception& e) {
        // An unescaped ';' or a byte above 0x7F: the client's target, not the server, is at fault.
        throw ServiceException(kBadTargetTitle, 400, e.what());
    }
    std::wstring wide = text::UTF8_UTF16(decoded);
    // Invalid UTF-8 would read as another text (the converter's fallback), and control characters name
    // nothing a client could mean.
    const bool control =
        std::any_of(wide.begin(), wide.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
    // Converting back and comparing finds text that the conversion altered. For control characters
    // the limits are exact: 0x1F and 0x7F are refused, 0x20 passes.
    if (control || text::UTF16_UTF8(wide) != decoded)
        throw ServiceException(kBadTargetTitle, 400,
                               "the route parameter \"" + key + "\" is not printable UTF-8 text");
    return wide;
}

// ---- body and field parsers ----

std::vector<std::pair<std::string, std::string>> ParseFormBody(std::string_view body)
{
    // Splits and decodes the pairs: "a=1&b=x+y" gives a with "1" and b with "x y". A malformed
    // body throws, and the caller has to deal with that.
    const auto params = restinio::parse_query<restinio::parse_query_traits::x_www_form_urlencoded>(body);
    std::vector<std::pair<std::string, std::string>> result;
    result.reserve(params.size());
    // The names and values are views into the buffer of params, which dies on return, hence the
    // copies.
    for (const auto& [name, value] : params)
        result.emplace_back(std::string(name), std::string(value));
    return result;
}

// Reports failure by value, not by exception: the result holds either the media type or a text
// describing the parse error.
std::variant<MediaType, std::string> ParseContentType(std::string_view value)
{
    using restinio::http_field_parsers::content_type_value_t;
    const auto parsed = content_type_value_t::try_parse(value);
    if (!parsed)
        return restinio::easy_parser::make_error_description(parsed.error(), value);
    // Parameters are dropped: "text/html; charset=utf-8" gives "text" and "html".
    return MediaType{parsed->media_type.type, parsed->media_type.subtype};
}

}  // namespace Web::Restinio
