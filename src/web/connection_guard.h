// src/web/connection_guard.h
#pragma once

#include "runtime/log_rate_limit.h"
#include "web/http_server.h"
#include "web/restinio_include.h"

#include <restinio/connection_state_listener.hpp>
#include <restinio/ip_blocker.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Web::Restinio {

// One listener's watch over its connections, as RESTinio's IP blocker and connection state listener: a
// connection beyond its source address's share is closed at once, and one that has not sent its first
// request in time (TLS handshake included) is closed. At the listener's total a connection from an address
// that holds none is still let in: to make room the guard closes one of the address holding the most, the
// oldest still waiting for its first request, else the one idle the longest; a connection with a request
// in hand is never closed for room. Any other connection beyond the total is closed at once.
//
// It also keeps every request it lets run answerable: none runs on a connection that is being closed or
// after the request that asked to close it. At a stop it ends the input of every connection, which then
// closes once the requests it read are answered, and closes the connections accepted after.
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
    // address:port
    const std::wstring& Listener() const { return _listener; }

    // RESTinio's IP blocker; runs in the accept handler.
    restinio::ip_blocker::inspection_result_t
    inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept;
    // RESTinio's connection state listener; runs on the connection's strand.
    void state_changed(const restinio::connection_state::notice_t& notice) noexcept;

    // The guard that let in the connection now being started on this thread; null after the first call.
    static ConnectionGuard* TakeAdmitting() noexcept;

    // Counts the connection just let in: fd is its socket, timer its first-request limit, already
    // waiting, close has the connection's strand call Evicting and shut it down, and endInput has it read
    // no further than what the client has sent already.
    void Admitted(restinio::connection_id_t id, int fd, std::shared_ptr<boost::asio::steady_timer> timer,
                  std::function<void()> close, std::function<void()> endInput) noexcept;
    // A request has come on the connection (its first-request limit is off); keepAlive is false when the
    // client asks to close after it. False when it must not run: the connection is being shut down or its
    // last request came before, so its answer would never leave.
    bool RequestArrived(restinio::connection_id_t id, bool keepAlive) noexcept;
    // A reply of the connection, handed over for writing at handed, has been written or could not be.
    // Idle time counts from the hand-over: the write's own completion may run late, after a reply handed
    // over later on another connection.
    void Answered(restinio::connection_id_t id, std::chrono::steady_clock::time_point handed) noexcept;
    // True while the connection waits for its first request.
    bool Waiting(restinio::connection_id_t id) const noexcept;
    // The connection's limit has run out while it waited: it is being shut down.
    void Expired(restinio::connection_id_t id) noexcept;
    // On the connection's strand, once it was chosen to make room: true when it is to be shut down now,
    // false when a request came meanwhile and it stays.
    bool Evicting(restinio::connection_id_t id) noexcept;

    // The connection is being closed for taking its answers too slowly: it took bytes over the time.
    void LetGo(restinio::connection_id_t id, uint64_t bytes,
               std::chrono::steady_clock::duration over) noexcept;

    // For a stop: ends the input of every connection, now and as they are let in; a connection accepted
    // from now on is closed at once.
    void EndInput() noexcept;
    // Waits until every connection has closed; false when the deadline came first.
    bool WaitClosed(std::chrono::steady_clock::time_point deadline);

private:
    using Clock = std::chrono::steady_clock;

    enum class Leaving
    {
        No,
        Chosen,  // to make room; its strand has not shut it down yet
        Shut,
    };

    struct Connection
    {
        boost::asio::ip::address address;
        int fd = -1;
        std::shared_ptr<boost::asio::steady_timer> firstRequest;  // empty once a request came
        std::function<void()> close;
        std::function<void()> endInput;
        Clock::time_point since;  // accepted, then the last reply handed over with nothing left to answer
        unsigned pending = 0;     // requests not answered yet
        bool lastCame = false;    // the client asked to close after a request
        Leaving leaving = Leaving::No;
    };
    using Connections = std::unordered_map<restinio::connection_id_t, Connection>;

    // True when every connection of the address has been closed by its client, with nothing left to
    // answer, or is being shut down: a client that reconnects at once holds none.
    bool _AllGone(const boost::asio::ip::address& address) const;
    // Picks the connection to close for a new address and marks it; null when none may go.
    Connection* _ChooseToClose();
    void _Leave(Connection& connection, Leaving how);
    void _Forget(Connections::iterator it);

    const ConnectionLimits _limits;
    const std::wstring _listener;  // address:port, for the log
    mutable std::mutex _mutex;
    std::condition_variable _closed;  // a connection was forgotten
    bool _ending = false;             // stopping: no input taken any more
    Connections _connections;
    size_t _leaving = 0;  // of _connections, those being shut down: their places are free
    std::map<boost::asio::ip::address, size_t> _perAddress;
    boost::asio::ip::address _admitting;  // set by inspect for Admitted; accepts of one listener are serial
    // Refusals of an address at its share are logged once an interval, the next record counting those left
    // out: a client that connects and resets over and over frees and takes its places all the time.
    struct RefusalLog
    {
        LogRateLimit::Clock::time_point next;  // when the next refusal is logged
        uint64_t skipped = 0;
    };
    // Forgets the addresses that hold no connection and whose interval has passed.
    void _PruneRefusals(LogRateLimit::Clock::time_point now);
    std::map<boost::asio::ip::address, RefusalLog> _refusals;
    LogRateLimit _fullLimit;  // refusals at the total
    LogRateLimit _madeRoom;
    LogRateLimit _letGo;
};

}  // namespace Web::Restinio
