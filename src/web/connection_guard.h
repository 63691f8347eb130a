// src/web/connection_guard.h
#pragma once

#include "web/http_server.h"
#include "web/restinio_include.h"

#include <restinio/connection_state_listener.hpp>
#include <restinio/ip_blocker.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace Web::Restinio {

// One listener's watch over its connections, as RESTinio's IP blocker and connection state listener: a
// connection beyond the listener's total or its source address's share is closed at once, and one that
// has not sent its first request in time (TLS handshake included) is closed.
//
// RESTinio creates and starts an accepted connection in the accept handler right after asking the IP
// blocker, so the guard hands itself to the connection's start through the accepting thread
// (TakeAdmitting).
class ConnectionGuard
{
public:
    ConnectionGuard(const ConnectionLimits& limits, std::wstring listener);
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    const ConnectionLimits& Limits() const { return _limits; }

    // RESTinio's IP blocker; runs in the accept handler.
    restinio::ip_blocker::inspection_result_t
    inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept;
    // RESTinio's connection state listener; runs on the connection's strand.
    void state_changed(const restinio::connection_state::notice_t& notice) noexcept;

    // The guard that let in the connection now being started on this thread; null after the first call.
    static ConnectionGuard* TakeAdmitting() noexcept;

    // Counts the connection just let in; timer is its first-request limit, already waiting.
    void Admitted(restinio::connection_id_t id, std::shared_ptr<boost::asio::steady_timer> timer) noexcept;
    // The connection's first request has arrived: its limit is off.
    void RequestArrived(restinio::connection_id_t id) noexcept;
    // True while the connection waits for its first request.
    bool Waiting(restinio::connection_id_t id) const noexcept;
    // The connection's limit has run out while it waited: it is being closed.
    void Expired(restinio::connection_id_t id) noexcept;

private:
    struct Connection
    {
        boost::asio::ip::address address;
        std::shared_ptr<boost::asio::steady_timer> firstRequest;  // empty once a request came
    };

    void _Forget(std::unordered_map<restinio::connection_id_t, Connection>::iterator it);

    const ConnectionLimits _limits;
    const std::wstring _listener;  // address:port, for the log
    mutable std::mutex _mutex;
    std::unordered_map<restinio::connection_id_t, Connection> _connections;
    std::map<boost::asio::ip::address, size_t> _perAddress;
    boost::asio::ip::address _admitting;  // set by inspect for Admitted; accepts of one listener are serial
    std::set<boost::asio::ip::address> _refusing;  // at their share, refusal logged
    bool _full = false;                            // at the total, refusal logged
};

}  // namespace Web::Restinio
