// src/web/listener_setup.h
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "web/http_server.h"
#include "web/router.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// A secret read from the first line of a file that only its owner may read.
struct SecretFile
{
    enum class State
    {
        Absent,
        Refused,     // readable by group or others: it may have leaked, so it is not used
        Unreadable,  // present but could not be read
        Read,
    };
    State state = State::Absent;
    std::string value;  // the first line without its line end; never logged
};

SecretFile ReadSecretFile(const std::string& path);

// True for the numeric IPv4 loopback addresses (127.0.0.0/8) and "::1". Names count as not loopback.
bool IsLoopbackAddress(const std::wstring& address);

// One listener a web server may open: its address, its TLS settings when the server is HTTPS, and the
// token its requests must carry when it does not listen on a loopback address.
struct ListenerPlan
{
    std::wstring Address;
    std::optional<Web::Restinio::TlsSettings> Tls;
    std::optional<std::string> Token;
};

// The listeners of one server from its addresses and the files in "<workingPath>/certs/rest":
// "server.pem" and "dh4096.pem" (and the pass phrase of an encrypted key in "server.pass") when tls,
// "access_token" for every address that is not a loopback one. A listener that may not open is left
// out with the reason logged at level 0 under logPrefix; a pass-phrase file that may not be used
// leaves out all of them.
std::vector<ListenerPlan> PlanListeners(const std::wstring& workingPath,
                                        const std::vector<std::wstring>& addresses, uint16_t port, bool tls,
                                        const std::wstring& logPrefix);

// The pre-route filter of a listener that requires "Authorization: Bearer <token>": a request without
// it, or with another token, gets a JSON 401 with "WWW-Authenticate: Bearer". Tokens are compared in
// constant time.
Web::Restinio::Router::PreRouteFilter MakeBearerTokenFilter(std::string token);

// The wrapper's settings for the planned listeners, each with its own router from makeRouter().
template <typename R, typename MakeRouter>
std::vector<typename Web::Restinio::HttpServer<R>::Settings>
MakeListenerSettings(std::vector<ListenerPlan>&& plans, uint16_t port, MakeRouter&& makeRouter)
{
    std::vector<typename Web::Restinio::HttpServer<R>::Settings> settings;
    settings.reserve(plans.size());
    for (auto& plan : plans) {
        std::unique_ptr<R> router = makeRouter();
        if (plan.Token) {
            router->AddPreRoute(MakeBearerTokenFilter(std::move(*plan.Token)));
        }
        settings.push_back({text::UTF16_UTF8(plan.Address), port, std::move(router),
                            Environment()->DebugLog(), std::move(plan.Tls)});
    }
    return settings;
}

}  // namespace quillon
