// src/web/http_listener_plain.cpp
// The plain HTTP listener: RESTinio's server over a TCP socket.
#include "web/http_listener.h"

namespace Web::Restinio::listener {

namespace {

using PlainTraits = ServerTraits<restinio::asio_ns::ip::tcp::socket>;

}  // namespace

// RESTinio starts every connection through prepare_connection_and_start_read, found by argument-dependent
// lookup; these overloads, more specialised than RESTinio's, add the first-request limit. RESTinio has no
// time limit on the TLS handshake of its own.
template <typename StartRead, typename Failed>
void prepare_connection_and_start_read(restinio::asio_ns::ip::tcp::socket& socket,
                                       restinio::impl::connection_t<PlainTraits>& connection,
                                       StartRead start_read_cb, Failed)
{
    WatchFirstRequest(socket.lowest_layer(), connection);
    start_read_cb();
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
