// src/web/rest_router.cpp
#include "web/rest_router.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/json/json_value.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "config/abonent_setup.h"
#include "config/abonent_setup_rules.h"
#include "config/driver_config.h"
#include "config/driver_validation.h"
#include "web/json_array_text.h"
#include "web/rest_service.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {

namespace {

using Web::Restinio::HttpMethod;
using Web::Restinio::ServiceException;

constexpr unsigned short kServiceUnavailable = 503;
constexpr int kNotFound = 404;

Web::Restinio::StatusLine Ok()
{
    return Web::Restinio::StatusLine{200, "OK"};
}

// The service's failure under the route's title; a stopping service has its own.
[[noreturn]] void ThrowServiceError(const wchar_t* title, const ErrInfo& error)
{
    const auto status = static_cast<int>(error.GetErrorCode());
    if (status == kNotFound) {
        // Asking for what is not there is the client's mistake, not the service's trouble.
        if (const auto log = Environment()->DebugLog()) {
            log->LogRecord(L"RestRouter: " + std::wstring(title) + L": " + error.GetErrorStr(), 2);
        }
        error.Silent();
    }
    if (status == kServiceUnavailable && error.GetErrorStr() == kServiceStoppingText) {
        throw ServiceException(std::wstring(kServiceStoppingText), status, error.GetErrorStr());
    }
    throw ServiceException(std::wstring(title), status, error.GetErrorStr());
}

constexpr wchar_t kSetupsTitle[] = L"\"None\" service settings serialization error";
constexpr wchar_t kNoKindTitle[] = L"\"None\" driver type is not defined";

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF); npos when there is none.
size_t FirstInvalidUtf8(std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (i + length > bytes.size()) {
            return i;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return i;
            }
        }
        i += length;
    }
    return std::string_view::npos;
}

// The body as JSON. Bytes that are not UTF-8 would reach the record as replacement characters, so that
// an id, a path or a name would be stored other than it was sent (and two ids could become one): such a
// body is refused under the route's title before it is parsed.
JSON::Value ReadJsonBody(const Web::Restinio::RequestHandle& request, const wchar_t* title)
{
    const std::string_view body(request->Body());
    if (const size_t at = FirstInvalidUtf8(body); at != std::string_view::npos) {
        throw ServiceException(std::wstring(title), 422,
                               wstring_format(L"The body is not valid UTF-8: byte 0x%02X at offset %zu",
                                              static_cast<unsigned>(static_cast<unsigned char>(body[at])),
                                              at));
    }
    return Web::Restinio::ExtractJsonValue(request);
}

// The body's first member that its reader would refuse or quietly replace by a default, as the detail of
// a 422; empty when there is none.
std::wstring BodyFault(const JSON::Value& body)
{
    ErrInfo checked = CheckDriverInfoJson(body, DriverJsonCheck::Whole);
    checked.Silent();
    return checked.IsOk() ? std::wstring() : checked.GetErrorStr();
}

// A body the reader leaves without settings: no "Type", or one that names no kind.
bool NamesNoKind(const JSON::Value& body)
{
    const auto type = Velorum::Core::StrToServiceType(body.TryGet<std::wstring>(L"Type", L"Undefined"));
    return std::holds_alternative<std::monostate>(MakeDriverSettings(type));
}

// `title` names the route: a body the reader cannot take as written is the client's fault (422, naming
// the member), not a 500 and not a record that can never start.
DriverConfig ReadDriverConfig(const JSON::Value& body, const wchar_t* title)
{
    if (std::wstring fault = BodyFault(body); !fault.empty()) {
        throw ServiceException(std::wstring(title), 422, fault);
    }
    DriverConfig config;  // kind None until the body names one
    try {
        (void)config.SetFromJson(body);
    } catch (const std::exception& e) {
        throw ServiceException(std::wstring(title), 422, text::UTF8_UTF16(e.what()));
    }
    return config;
}

template <typename T> std::wstring ToJsonText(const T& record)
{
    JSON::Value json;
    record.GetToJson(json);
    return json.GetString();
}

}  // namespace

RestRouter::RestRouter(RestService& service, bool logRequests) : Router(logRequests), _service(service)
{
    InitRestHandlers();
}

RestRouter::~RestRouter() = default;

void RestRouter::InitRestHandlers()
{
    // Built by hand, not through Reply: an unrouted request is not logged as a response.
    non_matched_request_handler([](const Web::Restinio::RequestHandle& request) {
        return request->Respond(Web::Restinio::Response(Web::Restinio::StatusCodeToRestinioStatusLine(404)));
    });

    Add(HttpMethod::Get, "/api/version", [this](auto request, auto) {
        auto version = _service.getVersion();
        if (!version) {
            ThrowServiceError(L"Cannot get version", version.GetError());
        }
        return Reply(request, 200, version.GetValue());
    });

    Add(HttpMethod::Get, "/api/drivers", [this](auto request, auto) {
        auto drivers = _service.getDriversJson();
        if (!drivers) {
            ThrowServiceError(L"Cannot get drivers", drivers.GetError());
        }
        return Reply(request, Ok(), drivers.GetValue());
    });

    Add(HttpMethod::Get, "/api/driver/:id", [this](auto request, auto params) {
        auto driver = _service.getDriver(Web::Restinio::GetKeyFromArgs(params, "id"));
        if (!driver) {
            ThrowServiceError(L"Cannot get driver", driver.GetError());
        }
        return Reply(request, Ok(), ToJsonText(driver.GetValue()));
    });

    Add(HttpMethod::Put, "/api/driver/:id", [this](auto request, auto params) {
        const std::wstring pathId = Web::Restinio::GetKeyFromArgs(params, "id");
        const JSON::Value body = ReadJsonBody(request, L"Cannot change driver");
        if (NamesNoKind(body)) {
            throw ServiceException(std::wstring(kNoKindTitle), 422, BodyFault(body));
        }
        DriverConfig config = ReadDriverConfig(body, L"Cannot change driver");
        // The request names one driver: the path's, unless the body names the same one.
        const bool bodyNamesId =
            body.Type() == JSON::ObjectType_t::Object && body.FindEx(L"DriverId").second != nullptr;
        if (!bodyNamesId) {
            config.SetDriverId(pathId);
        } else if (config.DriverId != pathId) {
            throw ServiceException(std::wstring(L"Cannot change driver"), 400,
                                   std::wstring(L"Driver id in path and body differ"));
        }
        const ErrInfo result = _service.changeDriver(config);
        if (!result.IsOk()) {
            ThrowServiceError(L"Cannot change driver", result);
        }
        return Reply(request, Ok());
    });

    Add(HttpMethod::Post, "/api/driver", [this](auto request, auto) {
        const DriverConfig config =
            ReadDriverConfig(ReadJsonBody(request, L"Cannot create driver"), L"Cannot create driver");
        auto created = _service.createDriver(config);
        if (!created) {
            ThrowServiceError(L"Cannot create driver", created.GetError());
        }
        return Reply(request, Ok(), ToJsonText(created.GetValue()));
    });

    Add(HttpMethod::Get, "/api/driver_states", [this](auto request, auto) {
        auto states = _service.getDriverStates();
        if (!states) {
            ThrowServiceError(L"Cannot get driver states", states.GetError());
        }
        return Reply(request, Ok(),
                     JsonArrayText(states.GetValue(),
                                   [](const auto& state, JSON::Value& json) { state.GetToJson(json); }));
    });

    Add(HttpMethod::Get, "/api/driver/:id/state", [this](auto request, auto params) {
        auto state = _service.getDriverState(Web::Restinio::GetKeyFromArgs(params, "id"));
        if (!state) {
            ThrowServiceError(L"Cannot get driver state", state.GetError());
        }
        return Reply(request, Ok(), ToJsonText(state.GetValue()));
    });

    Add(HttpMethod::Put, "/api/driver/:id/services", [this](auto request, auto params) {
        const std::wstring id = Web::Restinio::GetKeyFromArgs(params, "id");
        const JSON::Value body = ReadJsonBody(request, kSetupsTitle);
        // Only what cannot be read is refused here; what the driver does with the setups is the service's.
        std::vector<AbonentSetup> setups;
        if (ErrInfo read = ReadAbonentSetups(body, setups); !read.IsOk()) {
            read.Silent();
            throw ServiceException(std::wstring(kSetupsTitle), 422, read.GetErrorStr());
        }
        const ErrInfo result = _service.changeAbonentServicesSetup(id, setups);
        if (!result.IsOk()) {
            ThrowServiceError(L"Cannot change abonents service settings", result);
        }
        return Reply(request, Ok());
    });
}

}  // namespace quillon
