// src/web/router.h
#pragma once

#include "common/json/json_value.h"
#include "web/http_request.h"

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
    using RouteHandler = std::function<RequestStatus(const RequestHandle&, RouteParams)>;
    using UnhandledHandler = std::function<RequestStatus(const RequestHandle&)>;
    // False passes the request on to the next matching route; it may also throw, like a route.
    using PreRouteFilter = std::function<bool(const RequestHandle&)>;

    // With logRequests every request, reply and elapsed time is logged at level 4.
    explicit Router(bool logRequests);
    virtual ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Throws when the route text is no valid express route.
    void Add(HttpMethod method, const std::string& route, RouteHandler handler);
    void add_handler(HttpMethod method, const std::string& route, RouteHandler handler)
    {
        Add(method, route, std::move(handler));
    }
    void AddPreRoute(PreRouteFilter filter) { _preRoute = std::move(filter); }
    void AddUnhandled(UnhandledHandler handler) { _unhandled = std::move(handler); }
    void non_matched_request_handler(UnhandledHandler handler) { AddUnhandled(std::move(handler)); }

    RequestStatus operator()(RequestHandle request) const;

    // Every body goes out as "text/json; charset=utf-8"; a reply without a body has no content type.
    RequestStatus Reply(const RequestHandle& request, StatusLine&& status) const;
    RequestStatus Reply(const RequestHandle& request, unsigned short status) const;
    RequestStatus Reply(const RequestHandle& request, StatusLine&& status, const std::string& body) const;
    RequestStatus Reply(const RequestHandle& request, StatusLine&& status, const std::wstring& body) const;
    // A body shared between replies goes out without a copy.
    RequestStatus Reply(const RequestHandle& request, StatusLine&& status,
                        std::shared_ptr<const std::string> body) const;
    RequestStatus Reply(const RequestHandle& request, unsigned short status, const std::wstring& body) const;
    RequestStatus Reply(const RequestHandle& request, unsigned short status, const std::string& body) const;

    void LogRequest(const RequestHandle& request) const;
    void LogNotHandledRequest(const RequestHandle& request) const;
    void LogResponse(const RequestHandle& request, const StatusLine& status, const std::string& body) const;

private:
    // The express routes, matched by the listener's library.
    struct Routes;

    RequestStatus _Dispatch(const RequestHandle& request) const;
    RequestStatus _ReplyError(const RequestHandle& request, const ServiceException& error) const;

    bool _logRequests;
    std::unique_ptr<Routes> _routes;
    UnhandledHandler _unhandled;
    PreRouteFilter _preRoute;
};

// The code with its reason phrase; a code outside the table (0 included) gives 500.
StatusLine StatusCodeToRestinioStatusLine(unsigned short code);

// The body parsed as JSON; a body that does not parse throws a ServiceException with 422.
JSON::Value ExtractJsonValue(const RequestHandle& request);

// The first header field of that name, ASCII case ignored.
std::optional<std::wstring> GetHeaderValue(const RequestHandle& request, const std::string& name);

// The named route parameter, percent-decoded; a value holding "=" gives an empty text. A missing parameter
// throws a ServiceException with 422; one that does not decode to printable UTF-8 text (an unescaped ';',
// a raw byte above 0x7F, an escaped control character) throws one with 400.
std::wstring GetKeyFromArgs(const RouteParams& params, const std::string& key);

}  // namespace Web::Restinio
