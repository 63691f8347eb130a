// src/web/router.cpp
#include "web/router.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text_convert.h"

#include <restinio/message_builders.hpp>
#include <restinio/uri_helpers.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace Web::Restinio {

namespace {

constexpr const char* kContentType = "text/json; charset=utf-8";
constexpr const char* kBadJsonTitle = "Can't parse request string to JSON::Value";
constexpr const char* kUnexpectedTitle = "Unexpected exception during request processing";

struct StatusPhrase
{
    unsigned short code;
    const char* phrase;
};

constexpr std::array<StatusPhrase, 53> kStatusPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {440, "Login Time-Out"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version not supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
}};

void LogLine(std::wstring&& line)
{
    if (auto log = Environment()->DebugLog())
        log->LogRecord(std::move(line), 4);
}

bool IsAuthorization(restinio::string_view_t name)
{
    constexpr restinio::string_view_t kName = "authorization";
    if (name.size() != kName.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i])
            return false;
    }
    return true;
}

// Runs at the end of a dispatch, however it ends.
class ElapsedLine
{
public:
    ElapsedLine(bool enabled, restinio::request_id_t id)
        : _enabled(enabled), _id(id), _start(std::chrono::system_clock::now())
    {}
    ~ElapsedLine()
    {
        if (!_enabled)
            return;
        try {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now() - _start)
                                .count();
            LogLine(L"ELAPSED " + std::to_wstring(_id) + L": " + std::to_wstring(ms) + L" ms");
        } catch (...) {
            // Nothing to report to: the line is all this object does.
        }
    }
    ElapsedLine(const ElapsedLine&) = delete;
    ElapsedLine& operator=(const ElapsedLine&) = delete;

private:
    bool _enabled;
    restinio::request_id_t _id;
    std::chrono::system_clock::time_point _start;
};

}  // namespace

// ---- ServiceException ----

ServiceException::ServiceException(const std::string& title, int status, const std::string& detail)
    : _title(text::UTF8_UTF16(title)), _status(status), _detail(text::UTF8_UTF16(detail)),
      _what(title + ": " + detail)
{}

ServiceException::ServiceException(const std::wstring& title, int status, const std::wstring& detail)
    : _title(title), _status(status), _detail(detail), _what(text::UTF16_UTF8(title + L": " + detail))
{}

ServiceException::~ServiceException() = default;

ServiceException& ServiceException::AddHeaderField(std::string name, std::string value)
{
    _fields.emplace_back(std::move(name), std::move(value));
    return *this;
}

void ServiceException::ToJson(JSON::Value& out) const
{
    out[L"Title"] = _title;
    out[L"Status"] = _status;
    out[L"Detail"] = _detail;
}

bool ServiceException::FromJson(const JSON::Value& in)
{
    const auto text = [&](const wchar_t* key) {
        try {
            const JSON::Value* member = in.Type() == JSON::ObjectType_t::Object ? in.Find(key) : nullptr;
            if (member && member->Type() == JSON::ObjectType_t::String)
                return static_cast<const std::wstring&>(*member);
        } catch (const std::exception&) {
        }
        return std::wstring();
    };
    _title = text(L"Title");
    _detail = text(L"Detail");
    _status = 0;
    try {
        const JSON::Value* member = in.Type() == JSON::ObjectType_t::Object ? in.Find(L"Status") : nullptr;
        if (member && member->Type() == JSON::ObjectType_t::Integer)
            _status = static_cast<int>(*member);
    } catch (const std::exception&) {
        _status = 0;  // outside 32 bits
    }
    return true;
}

// ---- Router ----

Router::Router(bool logRequests) : _logRequests(logRequests) {}

Router::~Router() = default;

void Router::Add(restinio::http_method_id_t&& method, const std::string& route, RouteHandler handler)
{
    _routes.emplace_back(std::move(method), route, std::move(handler));
}

restinio::request_handling_status_t Router::operator()(restinio::request_handle_t request) const
{
    if (!request)
        return restinio::request_not_handled();
    const ElapsedLine elapsed(_logRequests, request->request_id());
    if (_logRequests)
        LogRequest(request);
    return _Dispatch(request);
}

restinio::request_handling_status_t Router::_Dispatch(const restinio::request_handle_t& request) const
{
    using TargetPath = restinio::router::impl::target_path_holder_t;
    const restinio::string_view_t path = request->header().path();
    std::optional<TargetPath> target;
    try {
        target.emplace(path);
    } catch (const std::exception& e) {
        // A broken percent-escape: the client gets an answer, not a dropped connection.
        return _ReplyError(request, ServiceException("Bad request target", 400, e.what()));
    }

    try {
        for (const auto& route : _routes) {
            restinio::router::route_params_t params;
            // A match hands the normalised target over to the parameters, so a route the filter
            // refuses leaves the holder empty: the next route gets a fresh one.
            if (!target)
                target.emplace(path);
            if (!route.match(request->header(), *target, params))
                continue;
            target.reset();
            if (_preRoute && !_preRoute(request))
                continue;
            return route.handle(request, std::move(params));
        }
    } catch (const ServiceException& e) {
        return _ReplyError(request, e);
    } catch (const std::exception& e) {
        return _ReplyError(request, ServiceException(kUnexpectedTitle, 500, e.what()));
    } catch (...) {
        return _ReplyError(request, ServiceException(kUnexpectedTitle, 500, ""));
    }

    if (_unhandled)
        return _unhandled(request);
    if (_logRequests)
        LogNotHandledRequest(request);
    return restinio::request_not_handled();
}

restinio::request_handling_status_t Router::_ReplyError(const restinio::request_handle_t& request,
                                                        const ServiceException& error) const
{
    JSON::Value body;
    error.ToJson(body);
    const int status = error.Status() == 0 ? 400 : error.Status();
    const auto code = status > 0 && status <= 0xFFFF ? static_cast<unsigned short>(status) : 0;
    if (error.HeaderFields().empty())
        return Reply(request, StatusCodeToRestinioStatusLine(code), body.GetString());
    restinio::http_status_line_t line = StatusCodeToRestinioStatusLine(code);
    const std::string text = text::UTF16_UTF8(body.GetString());
    if (_logRequests)
        LogResponse(request, line, text);
    auto response = request->create_response(std::move(line));
    for (const auto& [name, value] : error.HeaderFields())
        response.append_header(name, value);
    return response.append_header(restinio::http_field::content_type, kContentType).set_body(text).done();
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  restinio::http_status_line_t&& status) const
{
    if (_logRequests)
        LogResponse(request, status, std::string());
    return request->create_response(std::move(status)).done();
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  unsigned short status) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status));
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  restinio::http_status_line_t&& status,
                                                  const std::string& body) const
{
    if (_logRequests)
        LogResponse(request, status, body);
    return request->create_response(std::move(status))
        .append_header(restinio::http_field::content_type, kContentType)
        .set_body(body)
        .done();
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  restinio::http_status_line_t&& status,
                                                  std::shared_ptr<const std::string> body) const
{
    if (!body)
        return Reply(request, std::move(status), std::string());
    if (_logRequests)
        LogResponse(request, status, *body);
    return request->create_response(std::move(status))
        .append_header(restinio::http_field::content_type, kContentType)
        .set_body(restinio::writable_item_t(std::move(body)))
        .done();
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  restinio::http_status_line_t&& status,
                                                  const std::wstring& body) const
{
    return Reply(request, std::move(status), text::UTF16_UTF8(body));
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  unsigned short status, const std::wstring& body) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status), body);
}

restinio::request_handling_status_t Router::Reply(const restinio::request_handle_t& request,
                                                  unsigned short status, const std::string& body) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status), body);
}

void Router::LogRequest(const restinio::request_handle_t& request) const
{
    if (!request || !Environment()->DebugLog())
        return;
    const auto& header = request->header();
    std::string line = "Request " + std::to_string(request->request_id()) + ": " + header.method().c_str() +
                       " " + header.request_target() + ", HEADERS: ";
    bool first = true;
    header.for_each_field([&](const restinio::http_header_field_t& field) {
        if (!first)
            line += "; ";
        first = false;
        line += field.name();
        line += ": ";
        // Credentials never reach the log.
        if (IsAuthorization(field.name()))
            line += "***";
        else
            line += field.value();
    });
    if (!request->body().empty())
        line += ", BODY: " + request->body();
    LogLine(text::UTF8_UTF16(line));
}

void Router::LogNotHandledRequest(const restinio::request_handle_t& request) const
{
    if (!request || !Environment()->DebugLog())
        return;
    LogLine(L"NOT HANDLED " + std::to_wstring(request->request_id()));
}

void Router::LogResponse(const restinio::request_handle_t& request,
                         const restinio::http_status_line_t& status, const std::string& body) const
{
    if (!request || !Environment()->DebugLog())
        return;
    std::wstring line = L"REPLY " + std::to_wstring(request->request_id()) + L": CODE " +
                        std::to_wstring(status.status_code().raw_code());
    if (!body.empty())
        line += L", DATA: " + text::UTF8_UTF16(body);
    LogLine(std::move(line));
}

// ---- helpers ----

restinio::http_status_line_t StatusCodeToRestinioStatusLine(unsigned short code)
{
    for (const auto& entry : kStatusPhrases) {
        if (entry.code == code)
            return restinio::http_status_line_t(restinio::http_status_code_t(code), entry.phrase);
    }
    return restinio::http_status_line_t(restinio::http_status_code_t(500), "Internal Server Error");
}

JSON::Value ExtractJsonValue(const restinio::request_handle_t& request)
{
    JSON::Value value;
    if (!JSON::Value::Parse(std::string_view(request->body()), value))
        throw ServiceException(kBadJsonTitle, 422, "");
    return value;
}

std::optional<std::wstring> GetHeaderValue(const restinio::request_handle_t& request, const std::string& name)
{
    if (const std::string* value = request->header().try_get_field(name))
        return text::UTF8_UTF16(*value);
    return std::nullopt;
}

std::wstring GetKeyFromArgs(const restinio::router::route_params_t& params, const std::string& key)
{
    const auto value = params.get_param(key);
    if (!value)
        throw ServiceException(kBadJsonTitle, 422, "");
    const auto parsed = restinio::parse_query<restinio::parse_query_traits::javascript_compatible>(*value);
    const auto tag = parsed.tag();
    return tag ? text::UTF8_UTF16(std::string_view(tag->data(), tag->size())) : std::wstring();
}

}  // namespace Web::Restinio
