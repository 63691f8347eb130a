// src/web/http_router.cpp
#include "web/http_router.h"

#include "config/app_config.h"
#include "core/base_brain.h"

#include <fmt/format.h>

#include <ctime>

namespace quillon {

namespace {

// Sets up the routes of the auxiliary server and builds its answers. Constructing an HttpRouter
// runs InitHandlers, so the routes exist before a server can be given the router. A request that
// matches a route is answered through Reply, while the fallback handler and the POST report
// assemble their responses directly on the request handle.
std::string HttpDateNow()
{
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct, where gmtime would share one static buffer between the
    // threads that answer requests.
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    // The result, such as "Thu, 01 Jan 1970 00:00:00 GMT", takes 29 characters, well within the 64
    // of the buffer.
    const size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, size);
}

}  // namespace

std::wstring HttpService::getVersion() const
{
    const auto config = _brain.GetValueProxyT<AppConfigValue>();
    return config ? config->DeviceVersion.BuildVersion : std::wstring();
}

HttpRouter::HttpRouter(HttpService& service, bool logRequests) : Router(logRequests), _service(service)
{
    InitHandlers();
}

HttpRouter::~HttpRouter() = default;

void HttpRouter::InitHandlers()
{
    // Built by hand, not through Reply: an unrouted request is not logged as a response.
    non_matched_request_handler([](const Web::Restinio::RequestHandle& request) {
        return request->Respond(Web::Restinio::Response(Web::Restinio::StatusCodeToRestinioStatusLine(404)));
    });
    // The lambda captures this, so the router must stay at its address for as long as requests can
    // reach the route.
    Add(Web::Restinio::HttpMethod::Get, "/",
        [this](auto request, auto) { return Reply(request, 200, std::wstring(L"Hello from Quillon!")); });
}

Web::Restinio::RequestStatus HttpRouter::handle_post_body(const Web::Restinio::RequestHandle& request) const
{
    std::string report = fmt::format("POST request to '{}'\n", request->Target());
    report += fmt::format("HTTP-fields ({}):\n", request->FieldCount());
    request->ForEachField([&](std::string_view name, std::string_view value) {
        report += fmt::format("{}: {}\n", name, value);
    });

    if (const std::string* value = request->Field("Content-Type")) {
        // The result holds either an error text or a media type.
        // "application/x-www-form-urlencoded" splits into the type and subtype tested below.
        const auto parsed = Web::Restinio::ParseContentType(*value);
        if (const auto* error = std::get_if<std::string>(&parsed)) {
            report += fmt::format("\nERROR PARSING Content-Type:\n{}\n", *error);
        } else if (const auto& media = std::get<Web::Restinio::MediaType>(parsed);
                   media.Type == "application" && media.Subtype == "x-www-form-urlencoded") {
            report += "\nDATA FROM BODY:\n";
            // An exception here leaves before Respond is called, so no partial report is sent.
            for (const auto& [name, parameter] : Web::Restinio::ParseFormBody(request->Body())) {
                report += fmt::format("'{}' => '{}'\n", name, parameter);
            }
        } else {
            report += fmt::format("\nUNSUPPORTED Content-Type:\n\ntype={}, subtype={}\n", media.Type,
                                  media.Subtype);
        }
    } else {
        report += "\nUNABLE TO HANDLE BODY!\ncontent-type header is not found\n";
    }

    // The status is 200 on every path that gets here, even for a missing or unparsable
    // Content-Type; only the text tells the outcomes apart.
    return request->Respond(
        std::move(Web::Restinio::Response(Web::Restinio::StatusCodeToRestinioStatusLine(200))
                      .AddField("Server", "Quillon HTTP server")
                      .AddField("Date", HttpDateNow())
                      .AddField("Content-Type", "text/plain; charset=utf-8")
                      .SetBody(std::move(report))));
}

}  // namespace quillon
