// src/web/router.h
#pragma once

#include "common/json/json_value.h"
#include "web/restinio_include.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Web::Restinio {

// An HTTP failure a handler throws: the router answers it with its status and its JSON form
// {"Title", "Status", "Detail"} as the body.
class ServiceException : public std::exception
{
public:
    ServiceException() = default;
    // UTF-8 texts; the what text is title + ": " + detail byte for byte.
    ServiceException(const std::string& title, int status, const std::string& detail);
    ServiceException(const std::wstring& title, int status, const std::wstring& detail);
    ~ServiceException() override;

    const char* what() const noexcept override { return _what.c_str(); }
    // Sets the three members of out; its other members stay.
    virtual void ToJson(JSON::Value& out) const;
    // Reads each member on its own, a missing or mistyped one giving its default; always true.
    // The what text stays as it was.
    virtual bool FromJson(const JSON::Value& in);

    bool IsEmpty() const { return _title.empty() && _status == 0 && _detail.empty(); }
    const std::wstring& Title() const { return _title; }
    int Status() const { return _status; }  // 0 when unset
    const std::wstring& Detail() const { return _detail; }

    // A header field the error reply carries besides the content type (a 401's WWW-Authenticate).
    ServiceException& AddHeaderField(std::string name, std::string value);
    const std::vector<std::pair<std::string, std::string>>& HeaderFields() const { return _fields; }

private:
    std::wstring _title;
    int _status = 0;
    std::wstring _detail;
    std::string _what;
    std::vector<std::pair<std::string, std::string>> _fields;
};

// The request handler of one listener: express-style routes tried in the order they were added, one
// pre-route filter, an optional handler for requests no route takes, and every exception of a filter
// or route turned into a JSON error reply. Derived routers register everything in their constructor;
// after that the router is only read, by several pool threads at once.
class Router
{
public:
    using RouteHandler = std::function<restinio::request_handling_status_t(restinio::request_handle_t,
                                                                           restinio::router::route_params_t)>;
    using UnhandledHandler = std::function<restinio::request_handling_status_t(restinio::request_handle_t)>;
    // False passes the request on to the next matching route; it may also throw, like a route.
    using PreRouteFilter = std::function<bool(const restinio::request_handle_t&)>;

    // With logRequests every request, reply and elapsed time is logged at level 4.
    explicit Router(bool logRequests);
    virtual ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void Add(restinio::http_method_id_t&& method, const std::string& route, RouteHandler handler);
    void add_handler(restinio::http_method_id_t&& method, const std::string& route, RouteHandler handler)
    {
        Add(std::move(method), route, std::move(handler));
    }
    void AddPreRoute(PreRouteFilter filter) { _preRoute = std::move(filter); }
    void AddUnhandled(UnhandledHandler handler) { _unhandled = std::move(handler); }
    void non_matched_request_handler(UnhandledHandler handler) { AddUnhandled(std::move(handler)); }

    restinio::request_handling_status_t operator()(restinio::request_handle_t request) const;

    // Every body goes out as "text/json; charset=utf-8"; a reply without a body has no content type.
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              restinio::http_status_line_t&& status) const;
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              unsigned short status) const;
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              restinio::http_status_line_t&& status,
                                              const std::string& body) const;
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              restinio::http_status_line_t&& status,
                                              const std::wstring& body) const;
    // A body shared between replies goes out without a copy.
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              restinio::http_status_line_t&& status,
                                              std::shared_ptr<const std::string> body) const;
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              unsigned short status, const std::wstring& body) const;
    restinio::request_handling_status_t Reply(const restinio::request_handle_t& request,
                                              unsigned short status, const std::string& body) const;

    void LogRequest(const restinio::request_handle_t& request) const;
    void LogNotHandledRequest(const restinio::request_handle_t& request) const;
    void LogResponse(const restinio::request_handle_t& request, const restinio::http_status_line_t& status,
                     const std::string& body) const;

private:
    using RouteEntry = restinio::router::express_route_entry_t<>;

    restinio::request_handling_status_t _Dispatch(const restinio::request_handle_t& request) const;
    restinio::request_handling_status_t _ReplyError(const restinio::request_handle_t& request,
                                                    const ServiceException& error) const;

    bool _logRequests;
    std::vector<RouteEntry> _routes;
    UnhandledHandler _unhandled;
    PreRouteFilter _preRoute;
};

// The code with its reason phrase; a code outside the table (0 included) gives 500.
restinio::http_status_line_t StatusCodeToRestinioStatusLine(unsigned short code);

// The body parsed as JSON; a body that does not parse throws a ServiceException with 422.
JSON::Value ExtractJsonValue(const restinio::request_handle_t& request);

// The first header field of that name, ASCII case ignored.
std::optional<std::wstring> GetHeaderValue(const restinio::request_handle_t& request,
                                           const std::string& name);

// The named route parameter, percent-decoded; a value holding "=" gives an empty text and a missing
// parameter throws a ServiceException with 422.
std::wstring GetKeyFromArgs(const restinio::router::route_params_t& params, const std::string& key);

}  // namespace Web::Restinio
