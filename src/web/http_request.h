// src/web/http_request.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Web::Restinio {

// What handling a request came to: answered (or to be answered), or left to the server's own rule.
enum class RequestStatus
{
    Accepted,
    NotHandled,
};

using RequestId = std::uint32_t;
using ConnectionId = std::uint64_t;

// The methods a route can be registered for.
enum class HttpMethod
{
    Delete,
    Get,
    Head,
    Post,
    Put,
    Connect,
    Options,
    Trace,
    Patch,
};

// A status code and its reason phrase.
struct StatusLine
{
    unsigned short Code = 0;
    std::string Reason;
};

// One reply: its status line, the header fields in the order they go out, and its body.
class Response
{
public:
    explicit Response(StatusLine status) : _status(std::move(status)) {}

    Response& AddField(std::string name, std::string value)
    {
        _fields.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Response& SetBody(std::string body)
    {
        _body = std::move(body);
        return *this;
    }
    // A body shared between replies goes out without a copy.
    Response& SetBody(std::shared_ptr<const std::string> body)
    {
        _body = std::move(body);
        return *this;
    }

    const StatusLine& Status() const { return _status; }
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return _fields; }
    // None, a text of its own or a shared one.
    using Body = std::variant<std::monostate, std::string, std::shared_ptr<const std::string>>;
    Body& BodyPart() { return _body; }

private:
    StatusLine _status;
    std::vector<std::pair<std::string, std::string>> _fields;
    Body _body;
};

// One request as the routes see it. It is made by the listener for each request it reads (and by the
// tests' fake connections); it answers through Respond, once.
class Request
{
public:
    // What the listener's library holds of the request.
    struct Native;

    explicit Request(std::unique_ptr<Native> native);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    RequestId Id() const;
    ConnectionId Connection() const;
    // "GET", "POST", ...
    std::string_view MethodName() const;
    // As the client sent it, query included.
    std::string_view Target() const;
    const std::string& Body() const;

    size_t FieldCount() const;
    // The first header field of that name, ASCII case ignored; null without one.
    const std::string* Field(std::string_view name) const;
    // Every header field in arrival order.
    void ForEachField(const std::function<void(std::string_view name, std::string_view value)>& visit) const;

    // Sends the reply, keeping the connection alive when the request asked for it. A second reply for
    // the same request throws.
    RequestStatus Respond(Response&& response) const;

    const Native& GetNative() const { return *_native; }

private:
    std::unique_ptr<Native> _native;
};

using RequestHandle = std::shared_ptr<const Request>;

// The parameters a route took from the request target, as they stand in the normalised target: not
// percent-decoded. Valid while the request is being handled.
class RouteParams
{
public:
    // What the listener's library holds of them.
    struct Native;

    explicit RouteParams(std::unique_ptr<Native> native);
    RouteParams(RouteParams&&) noexcept;
    RouteParams& operator=(RouteParams&&) noexcept;
    ~RouteParams();

    // The named parameter (":id" gives "id").
    std::optional<std::string_view> Get(std::string_view name) const;
    // The same; throws for a name the route lacks.
    std::string_view operator[](std::string_view name) const;

    const Native& GetNative() const { return *_native; }

private:
    std::unique_ptr<Native> _native;
};

// The parameters of an "application/x-www-form-urlencoded" body, percent-decoded, in order. Throws when
// the body is no valid form encoding.
std::vector<std::pair<std::string, std::string>> ParseFormBody(std::string_view body);

// The type and subtype of a Content-Type value, or, when it does not parse, the parser's description of
// where it broke.
struct MediaType
{
    std::string Type;
    std::string Subtype;
};
std::variant<MediaType, std::string> ParseContentType(std::string_view value);

}  // namespace Web::Restinio
