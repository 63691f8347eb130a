// src/web/http_server.h
#pragma once

#include "web/router.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

class IDebugLog;

namespace Web::Restinio {

// Boost.Asio's ssl::context_base::tlsv13 (TLS 1.3 only), without Asio's headers.
inline constexpr int kTlsv13Method = 18;

// Files and protocol of an HTTPS listener.
struct TlsSettings
{
    std::string CertificateChainFile;  // PEM
    std::string PrivateKeyFile;        // PEM, may be encrypted with PassPhrase
    std::string DhParamsFile;          // PEM
    int Method = kTlsv13Method;        // a Boost.Asio ssl::context method
    // Opens an encrypted key; never logged.
    std::string PassPhrase = "mirtleb";
};

// What clients may hold of a listener. A connection must complete its TLS handshake and send its first
// request within FirstRequest of being accepted; a kept-alive connection must send its next request
// within Idle of the last answer; a connection whose client takes no byte of its answers for Write is
// closed (a slow client that keeps taking them is not, however long an answer takes). One source address
// may hold PerAddress connections at once and all together Total; a connection beyond either is closed as
// soon as it is accepted, except that one from an address holding none takes the place of a connection of
// the address holding the most (its oldest still waiting for a first request, else the one idle the
// longest). Clients that share an address (all local ones, those behind one NAT) share its places.
// While answers wait for it, a client must also take at least MinReadRate bytes a second on average over
// every RateWindow, or it is let go: one that trickles its answers away would hold its place, and what is
// queued for it, for as long as it liked.
inline constexpr std::chrono::seconds kFirstRequestTimeLimit{10};
inline constexpr std::chrono::seconds kIdleConnectionTimeLimit{30};
inline constexpr std::chrono::seconds kWriteStallTimeLimit{10};
inline constexpr std::chrono::seconds kReadRateWindow{30};
inline constexpr uint64_t kMinReadRate = 1024;
inline constexpr size_t kMaxConnectionsPerAddress = 32;
inline constexpr size_t kMaxConnections = 256;
// How long a stop waits for the answers of the requests read before it to leave.
inline constexpr std::chrono::seconds kStopDrainTimeLimit{15};

struct ConnectionLimits
{
    std::chrono::milliseconds FirstRequest = kFirstRequestTimeLimit;
    std::chrono::milliseconds Idle = kIdleConnectionTimeLimit;
    std::chrono::milliseconds Write = kWriteStallTimeLimit;
    std::chrono::milliseconds RateWindow = kReadRateWindow;
    uint64_t MinReadRate = kMinReadRate;  // bytes a second
    size_t PerAddress = kMaxConnectionsPerAddress;
    size_t Total = kMaxConnections;
    std::chrono::milliseconds Drain = kStopDrainTimeLimit;
};

class ConnectionGuard;

// The close-failure callback that ends the process.
struct abort_app_in_error_callback_t
{
    void operator()() const noexcept { std::abort(); }
};

// The close-failure callback for shut-down: logs the error at level 0 and lets the shut-down go on.
struct LogCloseFailure
{
    void operator()(const std::exception_ptr& error) const;
};

// The part of every HttpServer that does not depend on the router type: one I/O context run by one pool
// of threads for all listeners, and a watch thread that keeps re-opening the listeners that failed to
// open. Construct, set the callbacks, Start, Stop, destroy, all from the owner's threads.
class HttpServerBase
{
public:
    struct ListenerInfo
    {
        std::wstring Address;
        uint16_t Port = 0;
        bool Tls = false;
    };

    // One listener's server.
    class IHttpServerInternal
    {
    public:
        virtual ~IHttpServerInternal() = default;
        // The completions run on a pool thread.
        virtual void OpenAsync(std::function<void()> opened,
                               std::function<void(const std::exception_ptr&)> failed) = 0;
        virtual void OpenSync() = 0;
        virtual void CloseSync() = 0;
    };

    // HttpServer<R>::Settings with the router type erased.
    struct ListenerSettings
    {
        std::string Address;
        uint16_t Port = 0;
        std::unique_ptr<Web::Restinio::Router> Router;
        std::shared_ptr<IDebugLog> Log;
        std::optional<TlsSettings> Tls;
        // Where the listener stores the port it bound, which differs from Port 0.
        std::shared_ptr<std::atomic<uint16_t>> BoundPort;
    };

    // Gives memory back after a burst of large requests.
    class BurstTrim;

    HttpServerBase(const HttpServerBase&) = delete;
    HttpServerBase& operator=(const HttpServerBase&) = delete;

    // Opens every listener asynchronously, then starts the pool and the watch thread.
    void Start();
    // One asynchronous open attempt of one listener.
    void StartServer(size_t index);
    // The body of the watch thread.
    void Watch();

    const std::vector<ListenerInfo>& Listeners() const { return _listeners; }
    // The port the listener at index bound when it last opened (a Port of 0 binds one the system
    // chooses); 0 before it has opened.
    uint16_t BoundPort(size_t index) const { return _boundPorts.at(index)->load(); }

    // Set after construction and before Start; they run on pool threads and must not throw. The opened
    // port is the one bound.
    std::function<void(const std::wstring& address, uint16_t port, bool tls)> OnListenerOpened;
    std::function<void(const std::wstring& address, uint16_t port, bool tls, std::exception_ptr error)>
        OnListenerFailed;

protected:
    // Throws on a pool size of 0 and on TLS files that cannot be loaded.
    HttpServerBase(size_t poolSize, std::vector<ListenerSettings>&& settings,
                   std::chrono::milliseconds retryPeriod, const ConnectionLimits& limits);
    ~HttpServerBase();

    // Reads no more requests and lets the connections close once the requests read before have been
    // answered (for at most the limits' Drain), then stops the pool's run, closes every listener and joins
    // the watch thread. A close that fails calls onError. A second call does nothing; a server destroyed
    // while running stops with LogCloseFailure.
    void _Stop(std::function<void(const std::exception_ptr&)> onError);

private:
    class Pool;

    void _Opened(size_t index);
    void _Failed(size_t index, const std::exception_ptr& error);

    std::unique_ptr<Pool> _pool;       // the I/O context and its threads
    std::shared_ptr<BurstTrim> _trim;  // on the pool's context; the routers share it
    std::vector<std::unique_ptr<IHttpServerInternal>> _servers;
    std::vector<std::shared_ptr<ConnectionGuard>> _guards;  // one per listener
    std::vector<ListenerInfo> _listeners;
    std::vector<std::shared_ptr<std::atomic<uint16_t>>> _boundPorts;
    const std::chrono::milliseconds _retryPeriod;
    const std::chrono::milliseconds _drain;
    std::thread _watchThread;
    bool _stop = false;
    bool _stopped = false;
    std::mutex _mutex;  // guards _stop and _failed
    std::condition_variable _wake;
    std::set<size_t> _failed;
};

// The HTTP and HTTPS listeners of one service, each with its own router of type R (derived from Router).
template <typename R> class HttpServer : public HttpServerBase
{
    static_assert(std::is_base_of_v<Router, R>, "the router type derives from Web::Restinio::Router");

public:
    struct Settings
    {
        std::string Address;  // UTF-8 IP address text
        uint16_t Port = 0;
        std::unique_ptr<R> Router;
        std::shared_ptr<IDebugLog> Log;  // for RESTinio's own messages; may be empty
        std::optional<TlsSettings> Tls;  // engaged for HTTPS
    };

    // Moves out of every Settings. Nothing is opened yet.
    HttpServer(size_t pool_size, std::vector<Settings>& settings,
               std::chrono::milliseconds retryPeriod = std::chrono::seconds(30),
               const ConnectionLimits& limits = {})
        : HttpServerBase(pool_size, _Convert(settings), retryPeriod, limits)
    {}

    // ErrorCallback is called with the close error when it takes a std::exception_ptr, else without
    // arguments.
    template <typename ErrorCallback> void Stop(ErrorCallback on_error)
    {
        _Stop([onError = std::move(on_error)](const std::exception_ptr& error) mutable {
            if constexpr (std::is_invocable_v<ErrorCallback&, const std::exception_ptr&>)
                onError(error);
            else
                onError();
        });
    }

private:
    static std::vector<ListenerSettings> _Convert(std::vector<Settings>& settings)
    {
        std::vector<ListenerSettings> converted;
        converted.reserve(settings.size());
        for (auto& s : settings) {
            converted.push_back(ListenerSettings{std::move(s.Address), s.Port, std::move(s.Router),
                                                 std::move(s.Log), std::move(s.Tls), nullptr});
        }
        return converted;
    }
};

}  // namespace Web::Restinio
