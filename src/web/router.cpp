// src/web/router.cpp
#include "web/router.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/json/json_mask.h"
#include "common/text/text_convert.h"
#include "web/router_texts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace Web::Restinio {

namespace {

// Times and logs a request around its dispatch, turns a ServiceException into a JSON error reply
// and builds the replies that handlers send. A call enters through operator(), which hands it to
// _Dispatch; handlers answer through the Reply overloads, the narrower of which look up a status
// phrase or convert UTF-16 text and forward to one that logs and calls Respond. Request and reply
// bodies pass through LoggedBody before they are logged, and the lines leave through LogLine at
// level 4. The router methods here are const and change none of its members.
constexpr const char* kContentTypeName = "Content-Type";
constexpr const char* kContentType = "text/json; charset=utf-8";

struct StatusPhrase
{
    unsigned short code;
    const char* phrase;
};

// The size is written out and must match the number of entries. A larger one would leave trailing
// entries with code 0 and a null phrase, and a lookup of 0 would then find one of those instead of
// falling back to 500.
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

// Independent of the locale; bytes above 0x7F pass unchanged, so UTF-8 sequences are not
// disturbed.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAuthorization(std::string_view name)
{
    constexpr std::string_view kName = "authorization";
    // The sizes are compared first because std::equal reads as many characters of kName as name
    // has. Only the left side is folded, so kName must stay in lower case.
    return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(),
                                                     [](char a, char b) { return LowerAscii(a) == b; });
}

// Finds the word anywhere and in any ASCII case, so "oldPassWord=x" counts as well.
bool MentionsPassword(std::string_view text)
{
    constexpr std::string_view kWord = "password";
    return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(),
                       [](char a, char b) { return LowerAscii(a) == b; }) != text.end();
}

// A body as the log may show it: every "password" member of a JSON body masked. A body that is not JSON
// and mentions a password is not shown at all.
std::wstring LoggedBody(const std::string& body)
{
    JSON::Value value;
    if (JSON::Value::Parse(std::string_view(body), value)) {
        // Only when MaskPasswords returns true is the value written out anew; other JSON falls
        // through to the end and is logged as it was received, spacing included.
        if (JSON::MaskPasswords(value))
            return value.GetString();
    } else if (MentionsPassword(body)) {
        return L"(" + std::to_wstring(body.size()) +
               L" bytes not shown: not JSON, and it mentions a password)";
    }
    return text::UTF8_UTF16(body);
}

// Runs at the end of a dispatch, however it ends.
class ElapsedLine
{
public:
    ElapsedLine(bool enabled, RequestId id)
        : _enabled(enabled), _id(id), _start(std::chrono::system_clock::now())
    {}
    ~ElapsedLine()
    {
        if (!_enabled)
            return;
        // A destructor is noexcept by default, so an exception from building the text or from the
        // log would end the process if it left here.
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
    RequestId _id;
    std::chrono::system_clock::time_point _start;
};

}  // namespace

// ---- ServiceException ----

ServiceException::ServiceException(const std::string& title, int status, const std::string& detail)
    : _title(text::UTF8_UTF16(title)), _status(status), _detail(text::UTF8_UTF16(detail)),
      _what(title + ": " + detail)
{}

// The separator goes in even when a part is empty: title "Gone" without a detail gives the what
// text "Gone: ".
ServiceException::ServiceException(const std::wstring& title, int status, const std::wstring& detail)
    : _title(title), _status(status), _detail(detail), _what(text::UTF16_UTF8(title + L": " + detail))
{}

ServiceException::~ServiceException() = default;

// Fields are appended in call order and a repeated name is kept twice. The result is a reference
// to the base type, so throwing the result of a chained call on a derived error throws a plain
// ServiceException copy.
ServiceException& ServiceException::AddHeaderField(std::string name, std::string value)
{
    _fields.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The header fields and the what text are not written, so an error that goes through ToJson and
// FromJson comes back without them.
void ServiceException::ToJson(JSON::Value& out) const
{
    out[L"Title"] = _title;
    out[L"Status"] = _status;
    out[L"Detail"] = _detail;
}

bool ServiceException::FromJson(const JSON::Value& in)
{
    // The return type is deduced as a plain std::wstring, so the caller gets a copy and not a
    // reference into the JSON value. With {"Title": 5, "Detail": "x"} the title becomes empty and
    // the detail "x".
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
        // A status given as the text "404" is not an Integer and leaves 0, which _ReplyError later
        // answers as 400.
        const JSON::Value* member = in.Type() == JSON::ObjectType_t::Object ? in.Find(L"Status") : nullptr;
        if (member && member->Type() == JSON::ObjectType_t::Integer)
            _status = static_cast<int>(*member);
    } catch (const std::exception&) {
        _status = 0;  // outside 32 bits
    }
    return true;
}

// ---- Router ----

RequestStatus Router::operator()(RequestHandle request) const
{
    if (!request)
        return RequestStatus::NotHandled;
    // It needs a name: an unnamed temporary would be destroyed at the end of this statement. As a
    // local it is destroyed after _Dispatch has returned or thrown, and its time includes the
    // logging of the request.
    const ElapsedLine elapsed(_logRequests, request->Id());
    if (_logRequests)
        LogRequest(request);
    return _Dispatch(request);
}

RequestStatus Router::_ReplyError(const RequestHandle& request, const ServiceException& error) const
{
    JSON::Value body;
    // ToJson is virtual, so a derived error passed here can add members of its own to the body.
    error.ToJson(body);
    const int status = error.Status() == 0 ? 400 : error.Status();
    // The range is checked before the cast, which would otherwise wrap: 65736 would turn into 200.
    // Values such as -5 or 70000 become 0 instead, which the table lookup turns into 500.
    const auto code = status > 0 && status <= 0xFFFF ? static_cast<unsigned short>(status) : 0;
    if (error.HeaderFields().empty())
        return Reply(request, StatusCodeToRestinioStatusLine(code), body.GetString());
    // Reply has no way to take extra header fields, so this path repeats its steps: log, build,
    // respond. The logging must come first, as the status line is moved into the response
    // afterwards.
    StatusLine line = StatusCodeToRestinioStatusLine(code);
    const std::string text = text::UTF16_UTF8(body.GetString());
    if (_logRequests)
        LogResponse(request, line, text);
    Response response(std::move(line));
    for (const auto& [name, value] : error.HeaderFields())
        response.AddField(name, value);
    return request->Respond(std::move(response.AddField(kContentTypeName, kContentType).SetBody(text)));
}

RequestStatus Router::Reply(const RequestHandle& request, StatusLine&& status) const
{
    // Logged before the status is moved into the response below; the other overloads keep the same
    // order.
    if (_logRequests)
        LogResponse(request, status, std::string());
    return request->Respond(Response(std::move(status)));
}

// A code missing from the table is replaced as a whole: 418 goes out as 500 "Internal Server
// Error".
RequestStatus Router::Reply(const RequestHandle& request, unsigned short status) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status));
}

RequestStatus Router::Reply(const RequestHandle& request, StatusLine&& status, const std::string& body) const
{
    if (_logRequests)
        LogResponse(request, status, body);
    return request->Respond(
        std::move(Response(std::move(status)).AddField(kContentTypeName, kContentType).SetBody(body)));
}

RequestStatus Router::Reply(const RequestHandle& request, StatusLine&& status,
                            std::shared_ptr<const std::string> body) const
{
    // A null body becomes an empty string and takes the overload with a body, so the reply still
    // carries the content type. It also keeps the dereference for the log valid.
    if (!body)
        return Reply(request, std::move(status), std::string());
    if (_logRequests)
        LogResponse(request, status, *body);
    return request->Respond(std::move(
        Response(std::move(status)).AddField(kContentTypeName, kContentType).SetBody(std::move(body))));
}

// The converted text is a std::string, which selects the UTF-8 overload; that one does the
// logging.
RequestStatus Router::Reply(const RequestHandle& request, StatusLine&& status, const std::wstring& body) const
{
    return Reply(request, std::move(status), text::UTF16_UTF8(body));
}

RequestStatus Router::Reply(const RequestHandle& request, unsigned short status,
                            const std::wstring& body) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status), body);
}

RequestStatus Router::Reply(const RequestHandle& request, unsigned short status,
                            const std::string& body) const
{
    return Reply(request, StatusCodeToRestinioStatusLine(status), body);
}

void Router::LogRequest(const RequestHandle& request) const
{
    // Leaves before any text is built when there is no log. The log methods do not look at
    // _logRequests themselves; that is up to the caller.
    if (!request || !Environment()->DebugLog())
        return;
    std::string line = "Request " + std::to_string(request->Id()) + ": " +
                       std::string(request->MethodName()) + " " + std::string(request->Target()) +
                       ", HEADERS: ";
    // Keeps the separator between fields only, as in "Host: a; Accept: b".
    bool first = true;
    request->ForEachField([&](std::string_view name, std::string_view value) {
        if (!first)
            line += "; ";
        first = false;
        line += name;
        line += ": ";
        // Credentials never reach the log.
        if (IsAuthorization(name))
            line += "***";
        else
            line += value;
    });
    std::wstring wide = text::UTF8_UTF16(line);
    // Added after the widening, since LoggedBody already returns UTF-16.
    if (!request->Body().empty())
        wide += L", BODY: " + LoggedBody(request->Body());
    LogLine(std::move(wide));
}

void Router::LogNotHandledRequest(const RequestHandle& request) const
{
    if (!request || !Environment()->DebugLog())
        return;
    LogLine(L"NOT HANDLED " + std::to_wstring(request->Id()));
}

void Router::LogResponse(const RequestHandle& request, const StatusLine& status,
                         const std::string& body) const
{
    if (!request || !Environment()->DebugLog())
        return;
    std::wstring line =
        L"REPLY " + std::to_wstring(request->Id()) + L": CODE " + std::to_wstring(status.Code);
    // An empty body leaves the DATA part out, so the line reads "REPLY 7: CODE 204".
    if (!body.empty())
        line += L", DATA: " + LoggedBody(body);
    LogLine(std::move(line));
}

// ---- helpers ----

StatusLine StatusCodeToRestinioStatusLine(unsigned short code)
{
    for (const auto& entry : kStatusPhrases) {
        if (entry.code == code)
            return StatusLine{code, entry.phrase};
    }
    return StatusLine{500, "Internal Server Error"};
}

JSON::Value ExtractJsonValue(const RequestHandle& request)
{
    JSON::Value value;
    // The exception carries an empty detail. A handler can let it pass, as the router answers it
    // with 422.
    if (!JSON::Value::Parse(std::string_view(request->Body()), value))
        throw ServiceException(kBadJsonTitle, 422, "");
    return value;
}

// A missing field gives nullopt while a present but empty one gives an empty text, so callers can
// tell them apart.
std::optional<std::wstring> GetHeaderValue(const RequestHandle& request, const std::string& name)
{
    if (const std::string* value = request->Field(name))
        return text::UTF8_UTF16(*value);
    return std::nullopt;
}

}  // namespace Web::Restinio
