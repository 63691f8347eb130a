// src/web/http_router.cpp
#include "web/http_router.h"

#include "config/app_config.h"
#include "core/base_brain.h"

#include <fmt/format.h>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/message_builders.hpp>
#include <restinio/uri_helpers.hpp>

#include <ctime>

namespace quillon {

namespace {

std::string HttpDateNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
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
    non_matched_request_handler([](restinio::request_handle_t request) {
        return request->create_response(restinio::status_not_found()).done();
    });
    Add(restinio::http_method_get(), "/",
        [this](auto request, auto) { return Reply(request, 200, std::wstring(L"Hello from Quillon!")); });
}

restinio::request_handling_status_t
HttpRouter::handle_post_body(const restinio::request_handle_t& request) const
{
    const auto& header = request->header();
    std::string report = fmt::format("POST request to '{}'\n", header.request_target());
    report += fmt::format("HTTP-fields ({}):\n", header.fields_count());
    header.for_each_field([&](const restinio::http_header_field_t& field) {
        report += fmt::format("{}: {}\n", field.name(), field.value());
    });

    if (const std::string* value = header.try_get_field(restinio::http_field::content_type)) {
        using restinio::http_field_parsers::content_type_value_t;
        const auto parsed = content_type_value_t::try_parse(*value);
        if (!parsed) {
            report += fmt::format("\nERROR PARSING Content-Type:\n{}\n",
                                  restinio::easy_parser::make_error_description(parsed.error(), *value));
        } else if (parsed->media_type.type == "application" &&
                   parsed->media_type.subtype == "x-www-form-urlencoded") {
            const auto params =
                restinio::parse_query<restinio::parse_query_traits::x_www_form_urlencoded>(request->body());
            report += "\nDATA FROM BODY:\n";
            for (const auto& [name, parameter] : params) {
                report += fmt::format("'{}' => '{}'\n", name, parameter);
            }
        } else {
            report += fmt::format("\nUNSUPPORTED Content-Type:\n\ntype={}, subtype={}\n",
                                  parsed->media_type.type, parsed->media_type.subtype);
        }
    } else {
        report += "\nUNABLE TO HANDLE BODY!\ncontent-type header is not found\n";
    }

    return request->create_response(restinio::status_ok())
        .append_header(restinio::http_field::server, "Quillon HTTP server")
        .append_header(restinio::http_field::date, HttpDateNow())
        .append_header(restinio::http_field::content_type, "text/plain; charset=utf-8")
        .set_body(std::move(report))
        .done();
}

}  // namespace quillon
