// src/web/http_listener_plain.cpp
// The plain HTTP listener: RESTinio's server over a TCP socket.
#include "web/http_listener.h"

namespace Web::Restinio::listener {

namespace {

using PlainTraits = ServerTraits<restinio::asio_ns::ip::tcp::socket>;

}  // namespace

// How the listener's connections start (their init, below): with the first-request limit and the stop.
template <typename StartRead, typename Failed, typename EndInput>
void StartConnection(restinio::asio_ns::ip::tcp::socket& socket,
                     restinio::impl::connection_t<PlainTraits>& connection, StartRead startRead, Failed,
                     EndInput endInput)
{
    WatchFirstRequest(socket.lowest_layer(), connection, std::move(endInput));
    startRead();
}

}  // namespace Web::Restinio::listener

QUILLON_ANSWERING_CONNECTION(Web::Restinio::listener::PlainTraits)

namespace Web::Restinio::listener {

std::unique_ptr<HttpServerBase::IHttpServerInternal>
MakePlainListener(boost::asio::io_context& context, HttpServerBase::ListenerSettings& settings,
                  const std::shared_ptr<ConnectionGuard>& guard,
                  const std::shared_ptr<HttpServerBase::BurstTrim>& trim)
{
    return std::make_unique<HttpServerInternal<PlainTraits>>(
        context, CommonSettings<PlainTraits>(context, settings, guard, trim));
}

}  // namespace Web::Restinio::listener
