// src/web/http_listener.h
#pragma once

// What the listener sources share: RESTinio's traits and settings for one listener, and the server's
// memory trim. Only the server's own sources include it.
#include "web/connection_guard.h"
#include "web/http_server.h"
#include "web/restinio_logger.h"
#include "web/restinio_request.h"
#include "web/tcp_progress.h"

#include <restinio/all.hpp>
#include <restinio/version.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Below, RESTinio's parser settings, its acceptor's IP-blocker holder and members of its connection are
// specialised for the listeners' own types, copied from RESTinio's sources and changed. They are bound to
// that version's internals: before building against another one, carry the changes over to its sources.
static_assert(
    RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
    "http_listener.h re-specialises members of RESTinio 0.6.16's connection; compare them with this "
    "version's restinio/impl/connection.hpp and update them before changing the check");

namespace Web::Restinio::listener {

// RESTinio's methods under a name of the listeners' own, for which the parser settings below are chosen.
struct HttpMethods : restinio::default_http_methods_t
{};

}  // namespace Web::Restinio::listener

namespace restinio::impl {

// RESTinio's parser settings, and the request's HTTP version kept in its header, which RESTinio leaves at
// 1.1 whatever the parser read: a request line that a CR or LF cut short before its version reads as
// HTTP/0.9, and the router refuses it.
template <>
inline http_parser_settings create_parser_settings<Web::Restinio::listener::HttpMethods>() noexcept
{
    http_parser_settings settings = create_parser_settings<default_http_methods_t>();
    settings.on_message_complete = [](http_parser* parser) -> int {
        const int result = restinio_message_complete_cb<Web::Restinio::listener::HttpMethods>(parser);
        auto* context = static_cast<http_parser_ctx_t*>(parser->data);
        context->m_header.http_major(parser->http_major);
        context->m_header.http_minor(parser->http_minor);
        return result;
    };
    return settings;
}

}  // namespace restinio::impl

namespace restinio::impl::acceptor_details {

// How RESTinio's acceptor asks the listener's guard about a connection it has just accepted. RESTinio's
// own holder reads the peer's address with the throwing call inside a noexcept function, so a client that
// reset its connection right after the accept ended the whole process. This one reads it with an error
// code and refuses a connection whose peer is gone already.
template <> struct ip_blocker_holder_t<Web::Restinio::ConnectionGuard>
{
    std::shared_ptr<Web::Restinio::ConnectionGuard> m_ip_blocker;

    template <typename Settings>
    explicit ip_blocker_holder_t(const Settings& settings) : m_ip_blocker{settings.ip_blocker()}
    {}

    template <typename Socket>
    restinio::ip_blocker::inspection_result_t inspect_incoming(Socket& socket) const noexcept
    {
        boost::system::error_code error;
        const auto remote = socket.lowest_layer().remote_endpoint(error);
        if (error)
            return restinio::ip_blocker::deny();
        return m_ip_blocker->inspect(restinio::ip_blocker::incoming_info_t{remote});
    }
};

}  // namespace restinio::impl::acceptor_details

namespace Web::Restinio {

namespace listener {

// Bounds on what one client may send: larger messages close their connection.
inline restinio::incoming_http_msg_limits_t MessageLimits()
{
    return restinio::incoming_http_msg_limits_t{}
        .max_body_size(1024 * 1024)
        .max_url_size(8 * 1024)
        .max_field_count(100)
        .max_field_name_size(1024)
        .max_field_value_size(8 * 1024);
}

// Answers RESTinio keeps for one connection. The listener carries out a request only once the answers
// before it have left (see the connection below), so a connection holds at most one besides a 400 for
// refused bytes.
inline constexpr size_t kMaxPipelinedRequests = 16;
// Bytes of a connection's answers the kernel may hold that it has not sent yet: a write completes once its
// tail is this close to the client. The kernel's own buffer grows to megabytes, and an answer handed over
// into it could take longer to reach a slow reader than a stop waits.
inline constexpr int kUnsentLimit = 128 * 1024;
// A body or answer this large makes the allocator keep what it freed; a burst of them is given back once
// it is over, and under a steady flow of them at least this often.
inline constexpr size_t kLargeBody = 64 * 1024;
inline constexpr std::chrono::milliseconds kBurstOverAfter{500};
inline constexpr std::chrono::seconds kTrimAtLeastEvery{5};
inline constexpr int kAllocatorThreshold = 4 * 1024 * 1024;
// A connection whose first request is late but still coming is looked at again this much later: bytes of
// it wait unread (the server, not the client, is behind), or at least kMinProgress arrived since the last
// look.
inline constexpr std::chrono::seconds kLateRecheck{1};
inline constexpr uint64_t kMinProgress = 1024;
// A connection closing after its last answer looks this soon, then ever less often, whether the client has
// taken the rest of it.
inline constexpr std::chrono::milliseconds kLingerFirstLook{10};
inline constexpr std::chrono::milliseconds kLingerLastLook{200};
// RESTinio's limit on a request's handling, set beyond any handler's time. RESTinio checks it on the
// connection's strand, where the handlers run, so it could only ever run out after a handler has returned,
// and the router's handlers hand their answer over before they return (GuardedRouter): when it ran out,
// it closed connections whose answers were on their way.
inline constexpr std::chrono::hours kHandlingBeyondReach{24 * 365};

// At level 0 of the process log.
void LogLevel0(const std::wstring& line);

}  // namespace listener

// Gives the memory of a burst of large request bodies and answers back to the system once the burst is
// over: slow clients that go leave their answers' blocks behind in the arenas. The allocator keeps freed
// blocks in its arenas, one per thread: malloc_trim releases what lies in their free lists but not the
// free space at the top of a thread's arena, which glibc's sliding threshold lets grow to 64 MiB once a
// few large blocks have come and gone (hundreds of megabytes held after a flood of 1 MiB bodies). A fixed
// threshold, set once for the process, keeps each top under 4 MiB; blocks below it still come from the
// arenas.
class HttpServerBase::BurstTrim
{
public:
    explicit BurstTrim(boost::asio::io_context& context) : _timer(context)
    {
        static std::once_flag fixed;
        std::call_once(fixed, [] {
            mallopt(M_MMAP_THRESHOLD, listener::kAllocatorThreshold);
            mallopt(M_TRIM_THRESHOLD, listener::kAllocatorThreshold);
        });
    }

    // After a request with a large body has been handled, or a large answer has been written or dropped;
    // the trim runs when none follows for a while, and a steady flow of them does not put it off for good.
    void LargeDone()
    {
        std::lock_guard lock(_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!_armed) {
            _armed = true;
            _first = now;
        }
        _timer.expires_at(std::min(now + listener::kBurstOverAfter, _first + listener::kTrimAtLeastEvery));
        // The timer goes with this object, and a wait it ends runs with an error.
        _timer.async_wait([this](const boost::system::error_code& error) {
            if (error)
                return;
            {
                std::lock_guard lock(_mutex);
                _armed = false;
            }
            malloc_trim(0);
        });
    }

private:
    std::mutex _mutex;  // the pool's threads share the timer
    boost::asio::steady_timer _timer;
    bool _armed = false;
    std::chrono::steady_clock::time_point _first;  // the first of the burst not trimmed yet
};

namespace listener {

// The request handler RESTinio calls: tells the listener's guard that the connection has sent a request,
// then routes it, unless the guard finds it could not be answered.
//
// The reply is written once the handler has returned. RESTinio counts on that for pipelined requests: it
// reads on while fewer than kMaxPipelinedRequests are unanswered, and resumes reading once a full table's
// first answer has left. A reply sent from inside the handler made both happen, and a table filled past
// its size closed the connection with requests carried out but never answered. Every request a handler
// takes has its reply handed over by the time the handler returns.
class GuardedRouter
{
public:
    GuardedRouter(std::unique_ptr<Router> router, std::shared_ptr<ConnectionGuard> guard,
                  std::shared_ptr<HttpServerBase::BurstTrim> trim, boost::asio::any_io_executor executor)
        : _router(std::move(router)), _guard(std::move(guard)), _trim(std::move(trim)),
          _executor(std::move(executor))
    {}

    restinio::request_handling_status_t operator()(restinio::request_handle_t request) const
    {
        if (!request)
            return restinio::request_not_handled();
        const restinio::connection_id_t id = request->connection_id();
        if (!_guard->RequestArrived(id, request->header().should_keep_alive()))
            return restinio::request_not_handled();
        const bool large = request->body().size() >= kLargeBody;
        auto handed = std::make_shared<bool>(false);
        const RequestStatus status =
            (*_router)(MakeRequest(std::move(request), [guard = _guard, trim = _trim, executor = _executor,
                                                        id, handed](ReplyBuilder&& reply, size_t size) {
                *handed = true;
                // A large answer's blocks are given back once it has left or its connection has gone.
                auto trimAfter = size >= kLargeBody ? trim : nullptr;
                boost::asio::post(executor, [guard, id, trimAfter, reply = std::move(reply)]() mutable {
                    reply.done([guard, id, trimAfter,
                                handed = std::chrono::steady_clock::now()](const boost::system::error_code&) {
                        guard->Answered(id, handed);
                        if (trimAfter)
                            trimAfter->LargeDone();
                    });
                });
            }));
        if (large)
            _trim->LargeDone();
        if (status == RequestStatus::Accepted && !*handed) {
            // The connection waits for the answer of every request a handler took (see the
            // connection below): one that never comes would hold it for good.
            LogLevel0(L"HttpServer: a route took a request without answering it; it is answered 501");
            return restinio::request_not_handled();
        }
        return ToRestinio(status);
    }

private:
    std::unique_ptr<Router> _router;
    std::shared_ptr<ConnectionGuard> _guard;
    std::shared_ptr<HttpServerBase::BurstTrim> _trim;
    boost::asio::any_io_executor _executor;  // the pool's
};

// RESTinio's timer manager (as its asio_timer_manager_t) whose per-connection guard, a member of every
// connection, also keeps what the connection members below need to know of their connection. Everything
// in it is touched on the connection's strand only.
class ConnectionTimers : public std::enable_shared_from_this<ConnectionTimers>
{
public:
    using Duration = std::chrono::steady_clock::duration;

    ConnectionTimers(boost::asio::io_context& context, Duration period,
                     std::shared_ptr<ConnectionGuard> guard)
        : _context(context), _period(period), _guard(std::move(guard))
    {}

    class timer_guard_t
    {
    public:
        timer_guard_t(boost::asio::io_context& context, Duration period, ConnectionGuard* guard) noexcept
            : guard(guard), _timer(context), _period(period)
        {
            if (guard != nullptr) {
                const ConnectionLimits& limits = guard->Limits();
                pace = AnswerPace(limits.Write, limits.RateWindow, limits.MinReadRate);
            }
        }

        // Has the connection look at its time limits one period from now.
        void schedule(restinio::tcp_connection_ctx_weak_handle_t weak)
        {
            _timer.expires_after(_period);
            _timer.async_wait([weak = std::move(weak)](const boost::system::error_code& error) {
                if (error)
                    return;
                if (auto handle = weak.lock())
                    handle->check_timeout(handle);
            });
        }
        void cancel() noexcept
        {
            try {
                _timer.cancel();
            } catch (...) {
            }
        }

        // The listener's guard; it outlives the connection.
        ConnectionGuard* const guard;
        // Nothing more is read: the connection closes once every answer it owes has left.
        bool inputEnded = false;
        // A whole request waits in the parser for the answers before it to leave before it is carried out.
        bool held = false;
        // How the client takes its answers.
        AnswerPace pace;

    private:
        boost::asio::steady_timer _timer;
        Duration _period;
    };

    timer_guard_t create_timer_guard() const { return timer_guard_t{_context, _period, _guard.get()}; }
    void start() const noexcept {}
    void stop() const noexcept {}

    struct factory_t
    {
        // Made by RESTinio's settings from the arguments of timer_manager().
        factory_t() = default;
        factory_t(Duration period, std::shared_ptr<ConnectionGuard> guard)
            : period(period), guard(std::move(guard))
        {}

        Duration period = std::chrono::seconds(1);
        std::shared_ptr<ConnectionGuard> guard;
        std::shared_ptr<ConnectionTimers> create(boost::asio::io_context& context) const
        {
            return std::make_shared<ConnectionTimers>(context, period, guard);
        }
    };

private:
    boost::asio::io_context& _context;
    const Duration _period;
    const std::shared_ptr<ConnectionGuard> _guard;
};

// The guard counts the connections. RESTinio's own count limiter is left off: it loses a place for every
// accepted connection it does not start (one the IP blocker refuses, one reset before its address could
// be read), and a few hundred such connections stopped the listener for good.
template <typename Socket>
struct ServerTraits : restinio::traits_t<ConnectionTimers, Logger, GuardedRouter,
                                         boost::asio::strand<boost::asio::any_io_executor>, Socket>
{
    using ip_blocker_t = ConnectionGuard;
    using connection_state_listener_t = ConnectionGuard;
    using http_methods_mapper_t = HttpMethods;
};

// The handler of a connection's first-request limit; it runs on the connection's strand, like everything
// that touches its socket. A request still coming in gets more time, up to the idle limit, which RESTinio
// also holds every request to.
struct FirstRequestLimit
{
    ConnectionGuard* guard;  // lives in the connection's settings: alive while the connection is
    restinio::connection_id_t id;
    restinio::asio_ns::ip::tcp::socket::lowest_layer_type* socket;
    std::weak_ptr<restinio::tcp_connection_ctx_base_t> connection;
    std::weak_ptr<boost::asio::steady_timer> timer;  // the guard holds it until the request comes
    std::chrono::steady_clock::time_point giveUp;
    uint64_t received = 0;  // by the last look

    void operator()(const boost::system::error_code& error)
    {
        const auto alive = connection.lock();
        if (error || !alive || !guard->Waiting(id))
            return;
        const int fd = socket->native_handle();
        const uint64_t now = TcpBytesReceived(fd);
        const bool coming = TcpBytesUnread(fd) > 0 || now >= received + kMinProgress;
        received = now;
        if (coming && std::chrono::steady_clock::now() < giveUp) {
            if (const auto rearm = timer.lock()) {
                rearm->expires_after(kLateRecheck);
                rearm->async_wait(*this);
            }
            return;
        }
        guard->Expired(id);
        // The pending read or handshake ends with end of file, and RESTinio closes the connection.
        boost::system::error_code ignored;
        socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    }
};

// Closes the connection when it has not sent its first request (TLS handshake included) within its
// listener's limit, and hands the guard endInput, which the connection's strand runs at a stop. Runs as the
// connection starts.
template <typename Traits, typename EndInput>
void WatchFirstRequest(restinio::asio_ns::ip::tcp::socket::lowest_layer_type& socket,
                       restinio::impl::connection_t<Traits>& connection, EndInput endInput)
{
    TcpLimitUnsent(socket.native_handle(), kUnsentLimit);
    ConnectionGuard* const guard = ConnectionGuard::TakeAdmitting();
    if (guard == nullptr)
        return;
    const restinio::connection_id_t id = connection.connection_id();
    auto timer =
        std::make_shared<boost::asio::steady_timer>(connection.get_executor(), guard->Limits().FirstRequest);
    const auto giveUp =
        std::chrono::steady_clock::now() + std::max(guard->Limits().Idle, guard->Limits().FirstRequest);
    timer->async_wait(FirstRequestLimit{guard, id, &socket, connection.shared_from_this(), timer, giveUp});
    // The guard may choose the connection to make room for a client of another address.
    auto close = [guard, id, socket = &socket,
                  weak = std::weak_ptr<restinio::tcp_connection_ctx_base_t>(connection.shared_from_this()),
                  executor = connection.get_executor()] {
        boost::asio::post(executor, [guard, id, socket, weak] {
            const auto alive = weak.lock();
            if (!alive || !guard->Evicting(id))
                return;
            // As for a late first request: the pending read or handshake ends, and RESTinio closes.
            boost::system::error_code ignored;
            socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
        });
    };
    // A stop: the connection reads no more and closes once the requests it read are answered.
    auto stop = [weak = std::weak_ptr<restinio::tcp_connection_ctx_base_t>(connection.shared_from_this()),
                 executor = connection.get_executor(), endInput = std::move(endInput)] {
        boost::asio::post(executor, [weak, endInput] {
            if (const auto alive = weak.lock())
                endInput();
        });
    };
    guard->Admitted(id, socket.native_handle(), std::move(timer), std::move(close), std::move(stop));
}

// Ends a connection whose answers have all been written to its socket without losing their tail. Its side
// of the connection ends at once (after the TLS close_notify where the session has one to send), so the
// client reads the end right after the last byte; the socket stays open, its input read and dropped, until
// the client has acknowledged every byte, ends its own side or resets, or takes its answers slower than its
// pace allows. A socket closed at once while input it has not read waits or still arrives (requests behind
// a "Connection: close", a stop, refused bytes, a body over the limits) makes the kernel reset the
// connection and drop what it had not sent yet.
class Linger : public std::enable_shared_from_this<Linger>
{
public:
    using Socket = restinio::asio_ns::ip::tcp::socket::lowest_layer_type;

    // On the connection's strand; keep holds the connection, and with it the socket, until close is called.
    // farewell goes out before the end of the send side.
    static void Start(Socket& socket, boost::asio::any_io_executor strand, std::shared_ptr<void> keep,
                      std::function<void()> close, const AnswerPace& pace, std::string farewell)
    {
        auto linger = std::make_shared<Linger>(socket, std::move(strand), std::move(keep), std::move(close),
                                               pace, std::move(farewell));
        linger->_SendFarewell();
        linger->_Look();
    }

    Linger(Socket& socket, boost::asio::any_io_executor strand, std::shared_ptr<void> keep,
           std::function<void()> close, const AnswerPace& pace, std::string farewell)
        : _socket(socket), _strand(strand), _timer(strand), _keep(std::move(keep)), _close(std::move(close)),
          _pace(pace), _farewell(std::move(farewell))
    {}

private:
    // Writes what is left of the farewell as the socket takes it, then ends the send side.
    void _SendFarewell()
    {
        const int fd = _socket.native_handle();
        while (_sent < _farewell.size()) {
            const ssize_t n =
                ::send(fd, _farewell.data() + _sent, _farewell.size() - _sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                _sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                _socket.async_wait(
                    Socket::wait_write,
                    boost::asio::bind_executor(
                        _strand, [self = shared_from_this()](const boost::system::error_code& error) {
                            if (self->_closed)
                                return;
                            if (error)
                                self->_sent = self->_farewell.size();  // ends without it
                            self->_SendFarewell();
                            self->_Look();
                        }));
                return;
            }
            break;  // the connection has failed: it ends without it
        }
        _farewell.clear();
        boost::system::error_code ignored;
        _socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    }

    void _Look()
    {
        if (_closed)
            return;
        if (_Done()) {
            _closed = true;
            try {
                _timer.cancel();
            } catch (...) {
            }
            _close();  // cancels the waits below
            return;
        }
        if (!_waiting) {
            _waiting = true;
            _socket.async_wait(Socket::wait_read, boost::asio::bind_executor(
                                                      _strand, [self = shared_from_this()](
                                                                   const boost::system::error_code& error) {
                                                          self->_waiting = false;
                                                          if (!error && !self->_closed)
                                                              self->_Look();
                                                      }));
        }
        if (!_timed) {
            _timed = true;
            _timer.expires_after(_next);
            _next = std::min<std::chrono::steady_clock::duration>(_next * 2, kLingerLastLook);
            _timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
                self->_timed = false;
                if (!error && !self->_closed)
                    self->_Look();
            });
        }
    }

    // True when the socket may close: the client has ended its side (nothing more can come) or reset, it
    // has acknowledged every byte, or it takes them too slowly.
    bool _Done()
    {
        const int fd = _socket.native_handle();
        char sink[4096];
        // A client that keeps sending is read in portions; the wait brings the rest.
        for (int portion = 0; portion < 16 && !_clientEnded; ++portion) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n == 0) {
                _clientEnded = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return true;
            break;
        }
        const bool farewellSent = _farewell.empty();
        if (farewellSent && (_clientEnded || TcpBytesNotAcked(fd) == 0))
            return true;
        return _pace.Look(std::chrono::steady_clock::now(), TcpBytesAcked(fd)) != AnswerPace::Verdict::Keep;
    }

    Socket& _socket;
    boost::asio::any_io_executor _strand;
    boost::asio::steady_timer _timer;
    std::shared_ptr<void> _keep;
    std::function<void()> _close;
    AnswerPace _pace;
    std::string _farewell;  // empty once sent
    size_t _sent = 0;
    std::chrono::steady_clock::duration _next = kLingerFirstLook;
    bool _clientEnded = false;
    bool _waiting = false;
    bool _timed = false;
    bool _closed = false;
};

// A plain connection has no farewell of its own before its TCP end.
inline std::string Farewell(restinio::asio_ns::ip::tcp::socket&)
{
    return {};
}

template <typename S>
class HttpServerInternal final : private restinio::http_server_t<S>,
                                 public HttpServerBase::IHttpServerInternal
{
public:
    HttpServerInternal(boost::asio::io_context& context, restinio::server_settings_t<S>&& settings)
        : restinio::http_server_t<S>(restinio::external_io_context(context), std::move(settings))
    {}

    void OpenAsync(std::function<void()> opened,
                   std::function<void(const std::exception_ptr&)> failed) override
    {
        this->open_async(std::move(opened), std::move(failed));
    }
    void OpenSync() override { this->open_sync(); }
    void CloseSync() override { this->close_sync(); }
};

template <typename S>
restinio::server_settings_t<S> CommonSettings(boost::asio::io_context& context,
                                              HttpServerBase::ListenerSettings& s,
                                              const std::shared_ptr<ConnectionGuard>& guard,
                                              const std::shared_ptr<HttpServerBase::BurstTrim>& trim)
{
    const ConnectionLimits& limits = guard->Limits();
    restinio::server_settings_t<S> settings;
    settings.port(s.Port)
        .address(s.Address)
        .request_handler(
            std::make_unique<GuardedRouter>(std::move(s.Router), guard, trim, context.get_executor()))
        .logger(std::move(s.Log))
        .incoming_http_msg_limits(MessageLimits())
        // The connections' timers, with what each needs to know of its listener.
        .timer_manager(ConnectionTimers::Duration(std::chrono::seconds(1)), guard)
        .max_pipelined_requests(kMaxPipelinedRequests)
        .ip_blocker(guard)
        .connection_state_listener(guard)
        .acceptor_post_bind_hook([bound = s.BoundPort](restinio::asio_ns::ip::tcp::acceptor& acceptor) {
            boost::system::error_code error;
            const auto local = acceptor.local_endpoint(error);
            bound->store(error ? 0 : local.port());
        })
        // The guard hands itself from the IP blocker to the connection's start on the accepting thread.
        .separate_accept_and_create_connect(false)
        // The first request has the guard's shorter limit.
        .read_next_http_message_timelimit(limits.Idle)
        // The stall limit of a client's pace (see the connection below).
        .write_http_response_timelimit(limits.Write)
        .handle_request_timeout(kHandlingBeyondReach)
        // A reply that leaves in several TLS records would otherwise wait for the client's delayed ACK.
        .socket_options_setter([](restinio::socket_options_t& options) {
            // Without throwing: a connection the client has reset already ends at its first read.
            boost::system::error_code ignored;
            options.set_option(restinio::asio_ns::ip::tcp::no_delay{true}, ignored);
        });
    return settings;
}

// One listener each; the TLS one loads its files first and throws when they cannot be used.
std::unique_ptr<HttpServerBase::IHttpServerInternal>
MakePlainListener(boost::asio::io_context& context, HttpServerBase::ListenerSettings& settings,
                  const std::shared_ptr<ConnectionGuard>& guard,
                  const std::shared_ptr<HttpServerBase::BurstTrim>& trim);
std::unique_ptr<HttpServerBase::IHttpServerInternal>
MakeTlsListener(boost::asio::io_context& context, HttpServerBase::ListenerSettings& settings,
                const std::shared_ptr<ConnectionGuard>& guard,
                const std::shared_ptr<HttpServerBase::BurstTrim>& trim);

// The answer to a request the parser refused, with the parser's description of the fault; it closes the
// connection.
restinio::writable_items_container_t MalformedRequestAnswer(const char* description);

// A connection that is to read no more: no read starts again, and what it holds unparsed is dropped.
inline void StopReading(restinio::impl::connection_input_t& input) noexcept
{
    input.m_read_operation_is_running = true;
    input.m_buf.consumed_bytes(input.m_buf.length());
}

// Whether the parser's error is a message limit (its callbacks refuse what is too large) rather than
// bytes that are no HTTP.
inline bool IsLimitError(http_errno error) noexcept
{
    return error >= HPE_CB_message_begin && error <= HPE_CB_chunk_complete;
}

}  // namespace listener

}  // namespace Web::Restinio

// RESTinio's connection closes at once at the end of its input, on bytes its parser refuses and when a
// write has taken longer than its limit, dropping every answer still due or being written; it carries out
// pipelined requests while the answers before them wait; and answers leave after their handler has
// returned (GuardedRouter), so some always were still due. Each listener's connection has these members in
// place of RESTinio's:
// - A request is carried out only once the answers before it have left (handed to the kernel, which keeps
//   at most kUnsentLimit of them unsent); meanwhile it waits whole in the parser and nothing more is read.
//   So a stop has at most one answer besides the one leaving to deliver, and a request it drops was never
//   carried out.
// - At the end of its input (the client's, or the one a stop makes) and on refused bytes it reads no more
//   and ends once every request it carried out has been answered, in order, refused bytes answered 400 last
//   (a message over the limits is still ended without an answer).
// - Every end that may still owe the client bytes (after the last answer, at the end of input, a stop, a
//   message over the limits, an idle limit) is a lingering one (Linger); only a failed connection, and a
//   client too slow or stalled, is closed outright.
// - A write gives up only when the client takes its answers slower than its pace (AnswerPace): nothing
//   within the write limit, or less than the rate over its window, however long the whole answer takes.
// - It starts through StartConnection, which adds the first-request limit, the unsent limit and the stop.
// The listener sources name their traits: QUILLON_ANSWERING_CONNECTION.
//
// The lingering end from inside the connection's members: nothing more is read or carried out, and the
// socket closes once the client has what it was sent.
#define QUILLON_LINGERING_END()                                                                              \
    do {                                                                                                     \
        m_timer_guard.inputEnded = true;                                                                     \
        m_timer_guard.held = false;                                                                          \
        Web::Restinio::listener::StopReading(m_input);                                                       \
        cancel_timeout_checking();                                                                           \
        asio_ns::error_code ignored;                                                                         \
        m_socket.cancel(ignored); /* a read still pending */                                                 \
        Web::Restinio::listener::Linger::Start(                                                              \
            m_socket.lowest_layer(), this->get_executor(), shared_from_this(), [this] { close(); },          \
            m_timer_guard.pace, Web::Restinio::listener::Farewell(m_socket));                                \
    } while (false)

#define QUILLON_ANSWERING_CONNECTION(TRAITS)                                                                 \
    template <> inline void restinio::impl::connection_t<TRAITS>::init();                                    \
    template <> inline void restinio::impl::connection_t<TRAITS>::wait_for_http_message();                   \
    template <> inline void restinio::impl::connection_t<TRAITS>::consume_data(const char*, std::size_t);    \
    template <>                                                                                              \
    inline void restinio::impl::connection_t<TRAITS>::after_read(const asio_ns::error_code&,                 \
                                                                 std::size_t) noexcept;                      \
    template <> inline void restinio::impl::connection_t<TRAITS>::finish_handling_current_write_ctx();       \
    template <> inline void restinio::impl::connection_t<TRAITS>::handle_read_timeout();                     \
    template <> inline void restinio::impl::connection_t<TRAITS>::guard_write_operation();                   \
    template <> inline void restinio::impl::connection_t<TRAITS>::handle_write_response_timeout();           \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::init()                                     \
    {                                                                                                        \
        Web::Restinio::listener::StartConnection(                                                            \
            m_socket, *this,                                                                                 \
            [this] {                                                                                         \
                m_settings->call_state_listener([this]() noexcept {                                          \
                    return connection_state::notice_t{                                                       \
                        this->connection_id(), this->m_remote_endpoint,                                      \
                        connection_state::accepted_t{make_tls_socket_pointer_for_state_listener(m_socket)}}; \
                });                                                                                          \
                m_prepared_weak_ctx = shared_from_this();                                                    \
                init_next_timeout_checking();                                                                \
                wait_for_http_message();                                                                     \
            },                                                                                               \
            [this](const asio_ns::error_code& ec) {                                                          \
                trigger_error_and_close([&] {                                                                \
                    return fmt::format("[connection:{}] prepare connection error: {}", connection_id(),      \
                                       ec.message());                                                        \
                });                                                                                          \
            },                                                                                               \
            [this] {                                                                                         \
                /* A stop, on the connection's strand. */                                                    \
                if (!m_socket.is_open() || m_timer_guard.inputEnded || m_response_coordinator.closed())      \
                    return;                                                                                  \
                if (m_prepared_weak_ctx.expired()) {                                                         \
                    /* In its TLS handshake, which ends, and RESTinio closes. */                             \
                    asio_ns::error_code ignored;                                                             \
                    m_socket.lowest_layer().shutdown(asio_ns::ip::tcp::socket::shutdown_both, ignored);      \
                    return;                                                                                  \
                }                                                                                            \
                /* A request held back is not carried out. */                                                \
                m_timer_guard.inputEnded = true;                                                             \
                m_timer_guard.held = false;                                                                  \
                Web::Restinio::listener::StopReading(m_input);                                               \
                if (m_response_coordinator.empty() && !m_write_output_ctx.transmitting())                    \
                    QUILLON_LINGERING_END();                                                                 \
            });                                                                                              \
    }                                                                                                        \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::wait_for_http_message()                    \
    {                                                                                                        \
        if (m_timer_guard.inputEnded)                                                                        \
            return;                                                                                          \
        m_logger.trace(                                                                                      \
            [&] { return fmt::format("[connection:{}] start waiting for request", connection_id()); });      \
        m_input.reset_parser();                                                                              \
        guard_read_operation();                                                                              \
        if (0 != m_input.m_buf.length())                                                                     \
            consume_data(m_input.m_buf.bytes(), m_input.m_buf.length());                                     \
        else                                                                                                 \
            consume_message();                                                                               \
    }                                                                                                        \
                                                                                                             \
    template <>                                                                                              \
    inline void restinio::impl::connection_t<TRAITS>::consume_data(const char* data, std::size_t length)     \
    {                                                                                                        \
        auto& parser = m_input.m_parser;                                                                     \
        const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);   \
        m_input.m_buf.consumed_bytes(nparsed);                                                               \
        if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {                                \
            const auto error = HTTP_PARSER_ERRNO(&parser);                                                   \
            m_logger.info([&] {                                                                              \
                return fmt::format("[connection:{}] parser error {}: {}", connection_id(),                   \
                                   http_errno_name(error), http_errno_description(error));                   \
            });                                                                                              \
            m_timer_guard.inputEnded = true;                                                                 \
            Web::Restinio::listener::StopReading(m_input);                                                   \
            if (Web::Restinio::listener::IsLimitError(error)) {                                              \
                /* No answer of its own: the connection ends after those due. */                             \
                if (m_response_coordinator.empty() && !m_write_output_ctx.transmitting())                    \
                    QUILLON_LINGERING_END();                                                                 \
                return;                                                                                      \
            }                                                                                                \
            const auto last = m_response_coordinator.register_new_request();                                 \
            write_response_parts_impl(last,                                                                  \
                                      response_output_flags_t{response_parts_attr_t::final_parts,            \
                                                              response_connection_attr_t::connection_close}, \
                                      write_group_t{Web::Restinio::listener::MalformedRequestAnswer(         \
                                          http_errno_description(error))});                                  \
            return;                                                                                          \
        }                                                                                                    \
        if (!m_input.m_parser_ctx.m_message_complete) {                                                      \
            consume_message();                                                                               \
            return;                                                                                          \
        }                                                                                                    \
        /* Carried out once the answers before it have left; nothing more is read meanwhile. */              \
        if (m_response_coordinator.empty() && !m_write_output_ctx.transmitting())                            \
            on_request_message_complete();                                                                   \
        else                                                                                                 \
            m_timer_guard.held = true;                                                                       \
    }                                                                                                        \
                                                                                                             \
    template <>                                                                                              \
    inline void restinio::impl::connection_t<TRAITS>::after_read(const asio_ns::error_code& ec,              \
                                                                 std::size_t length) noexcept                \
    {                                                                                                        \
        /* What a read still pending brings after the input ended is dropped. */                             \
        if (m_timer_guard.inputEnded)                                                                        \
            return;                                                                                          \
        if (!ec) {                                                                                           \
            try {                                                                                            \
                m_input.m_buf.obtained_bytes(length);                                                        \
                consume_data(m_input.m_buf.bytes(), length);                                                 \
            } catch (const std::exception& x) {                                                              \
                trigger_error_and_close([&] {                                                                \
                    return fmt::format("[connection:{}] unexpected exception during the handling of "        \
                                       "incoming data: {}",                                                  \
                                       connection_id(), x.what());                                           \
                });                                                                                          \
            }                                                                                                \
            return;                                                                                          \
        }                                                                                                    \
        /* Cancelled, or the last answer, which closes the connection, is leaving already. */                \
        if (error_is_operation_aborted(ec) || m_response_coordinator.closed())                               \
            return;                                                                                          \
        m_timer_guard.inputEnded = true;                                                                     \
        Web::Restinio::listener::StopReading(m_input);                                                       \
        /* An answer whose write has begun has left the coordinator: it is owed all the same. */             \
        if (!m_response_coordinator.empty() || m_write_output_ctx.transmitting())                            \
            return;                                                                                          \
        if (!error_is_eof(ec)) {                                                                             \
            trigger_error_and_close([&] {                                                                    \
                return fmt::format("[connection:{}] read socket error: {}; parsed bytes: {}",                \
                                   connection_id(), ec.message(), m_input.m_parser.nread);                   \
            });                                                                                              \
            return;                                                                                          \
        }                                                                                                    \
        if (m_input.m_parser.nread != 0) {                                                                   \
            m_logger.info([&] {                                                                              \
                return fmt::format("[connection:{}] the input ended within a request; parsed bytes: {}",     \
                                   connection_id(), m_input.m_parser.nread);                                 \
            });                                                                                              \
        }                                                                                                    \
        /* The last answer may still be on its way. */                                                       \
        QUILLON_LINGERING_END();                                                                             \
    }                                                                                                        \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::finish_handling_current_write_ctx()        \
    {                                                                                                        \
        m_write_output_ctx.finish_write_group();                                                             \
        /* Handed over: until the next write, nothing waits for the client to take it. */                    \
        m_timer_guard.pace.End();                                                                            \
        bool last = m_response_coordinator.closed();                                                         \
        if (!last && connection_upgrade_stage_t::none == m_input.m_connection_upgrade_stage) {               \
            if (m_init_read_after_this_write)                                                                \
                wait_for_http_message();                                                                     \
            /* The answers before a request held back have left: it is carried out now. */                   \
            if (m_timer_guard.held && !m_timer_guard.inputEnded && m_response_coordinator.empty()) {         \
                m_timer_guard.held = false;                                                                  \
                on_request_message_complete();                                                               \
            }                                                                                                \
            if (!m_response_coordinator.closed())                                                            \
                init_write_if_necessary();                                                                   \
            last = m_timer_guard.inputEnded && m_response_coordinator.empty() &&                             \
                   !m_write_output_ctx.transmitting();                                                       \
        } else if (!last) {                                                                                  \
            if (m_response_coordinator.empty())                                                              \
                handle_upgrade_request();                                                                    \
            else                                                                                             \
                init_write_if_necessary();                                                                   \
        }                                                                                                    \
        if (!last || !m_socket.is_open())                                                                    \
            return;                                                                                          \
        QUILLON_LINGERING_END();                                                                             \
    }                                                                                                        \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::handle_read_timeout()                      \
    {                                                                                                        \
        m_logger.trace(                                                                                      \
            [&] { return fmt::format("[connection:{}] wait for request timed out", connection_id()); });     \
        /* Its last answer may still be on its way. */                                                       \
        QUILLON_LINGERING_END();                                                                             \
    }                                                                                                        \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::guard_write_operation()                    \
    {                                                                                                        \
        m_timer_guard.pace.Begin(std::chrono::steady_clock::now(),                                           \
                                 Web::Restinio::TcpBytesAcked(m_socket.lowest_layer().native_handle()));     \
        schedule_operation_timeout_callback(m_timer_guard.pace.Period(),                                     \
                                            &connection_t::handle_write_response_timeout);                   \
    }                                                                                                        \
                                                                                                             \
    template <> inline void restinio::impl::connection_t<TRAITS>::handle_write_response_timeout()            \
    {                                                                                                        \
        auto& pace = m_timer_guard.pace;                                                                     \
        const auto verdict =                                                                                 \
            pace.Look(std::chrono::steady_clock::now(),                                                      \
                      Web::Restinio::TcpBytesAcked(m_socket.lowest_layer().native_handle()));                \
        if (verdict == Web::Restinio::AnswerPace::Verdict::Keep) {                                           \
            /* The client takes the answer fast enough, however long it is. */                               \
            schedule_operation_timeout_callback(pace.Period(),                                               \
                                                &connection_t::handle_write_response_timeout);               \
            init_next_timeout_checking();                                                                    \
            return;                                                                                          \
        }                                                                                                    \
        if (m_timer_guard.guard != nullptr) {                                                                \
            const bool stalled = verdict == Web::Restinio::AnswerPace::Verdict::Stalled;                     \
            m_timer_guard.guard->LetGo(connection_id(), stalled ? 0 : pace.WindowBytes(),                    \
                                       stalled ? pace.Stall() : pace.WindowTime());                          \
        }                                                                                                    \
        handle_xxx_timeout("writing response");                                                              \
    }
