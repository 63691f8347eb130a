// src/web/http_server.cpp
#include "web/http_server.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/string_format.h"
#include "common/text_convert.h"
#include "web/restinio_logger.h"

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

#include <pthread.h>

#include <filesystem>
#include <future>

namespace Web::Restinio {

namespace {

// Bounds on what one client may send: larger messages close their connection, and connections beyond
// the count wait until another one closes.
restinio::incoming_http_msg_limits_t MessageLimits()
{
    return restinio::incoming_http_msg_limits_t{}
        .max_body_size(1024 * 1024)
        .max_url_size(8 * 1024)
        .max_field_count(100)
        .max_field_name_size(1024)
        .max_field_value_size(8 * 1024);
}

constexpr size_t kMaxParallelConnections = 256;

template <typename Socket>
struct ServerTraits : restinio::traits_t<restinio::asio_timer_manager_t, Logger, Router,
                                         boost::asio::strand<boost::asio::any_io_executor>, Socket>
{
    // Without it max_parallel_connections is ignored.
    static constexpr bool use_connection_count_limiter = true;
};

using PlainTraits = ServerTraits<restinio::asio_ns::ip::tcp::socket>;
using TlsTraits = ServerTraits<restinio::tls_socket_t>;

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
    void CloseAsync(std::function<void()> closed,
                    std::function<void(const std::exception_ptr&)> failed) override
    {
        this->close_async(std::move(closed), std::move(failed));
    }
    void OpenSync() override { this->open_sync(); }
    void CloseSync() override { this->close_sync(); }
};

void LogLevel0(const std::wstring& line)
{
    if (auto log = Environment()->DebugLog())
        log->LogRecord(std::wstring_view(line), 0);
}

std::wstring ErrorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return text::UTF8_UTF16(e.what());
    } catch (...) {
    }
    return L"unknown error";
}

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TlsSettings& tls)
{
    for (const std::string* file : {&tls.CertificateChainFile, &tls.PrivateKeyFile, &tls.DhParamsFile}) {
        if (!std::filesystem::exists(*file))
            LogLevel0(wstring_format(L"SSL cert file does not exist: %ls", text::UTF8_UTF16(*file)));
    }
    auto context = std::make_shared<boost::asio::ssl::context>(
        static_cast<boost::asio::ssl::context::method>(tls.Method));
    context->set_options(boost::asio::ssl::context::default_workarounds);
    context->set_password_callback(
        [phrase = tls.PassPhrase](std::size_t, boost::asio::ssl::context::password_purpose) {
            return phrase;
        });
    context->use_certificate_chain_file(tls.CertificateChainFile);
    context->use_private_key_file(tls.PrivateKeyFile, boost::asio::ssl::context::pem);
    context->use_tmp_dh_file(tls.DhParamsFile);
    return context;
}

template <typename S> restinio::server_settings_t<S> CommonSettings(HttpServerBase::ListenerSettings& s)
{
    restinio::server_settings_t<S> settings;
    settings.port(s.Port)
        .address(s.Address)
        .request_handler(std::move(s.Router))
        .logger(std::move(s.Log))
        .incoming_http_msg_limits(MessageLimits())
        .max_parallel_connections(kMaxParallelConnections)
        // A reply that leaves in several TLS records would otherwise wait for the client's delayed ACK.
        .socket_options_setter([](restinio::socket_options_t& options) {
            options.set_option(restinio::asio_ns::ip::tcp::no_delay{true});
        });
    return settings;
}

}  // namespace

void LogCloseFailure::operator()(const std::exception_ptr& error) const
{
    // Shutting down must go on to the storage's last write: the failure is only logged.
    LogLevel0(L"HttpServer: closing a listener failed: " + ErrorText(error));
}

// The I/O context shared by all listeners and the threads that run it.
class HttpServerBase::Pool
{
public:
    explicit Pool(size_t size) : _size(size)
    {
        if (size == 0)
            throw restinio::exception_t("pool_size can't be 0");
    }
    ~Pool()
    {
        StopContext();
        Join();
    }

    boost::asio::io_context& Context() { return _context; }
    // Destroys the handlers still queued, and with them the connections they hold. Connections use
    // their listener's connection counter as they go, so this must happen before the listeners go.
    // Call it with the threads joined; the context's own destructor shuts down again harmlessly.
    void Shutdown() { _context.Shutdown(); }
    bool Started() const { return _started; }

    void CheckNotStarted() const
    {
        if (_started)
            throw restinio::exception_t("io_context_with_thread_pool is already started");
    }
    void Start()
    {
        CheckNotStarted();
        try {
            for (size_t i = 0; i < _size; ++i)
                _threads.emplace_back([this] { _Run(); });
        } catch (...) {
            _context.stop();
            for (auto& thread : _threads)
                thread.join();
            _threads.clear();
            throw;
        }
        _started = true;
    }
    void StopContext()
    {
        if (_started)
            _context.stop();
    }
    void Join()
    {
        if (!_started)
            return;
        for (auto& thread : _threads)
            thread.join();
        _threads.clear();
        _started = false;
    }

private:
    void _Run()
    {
        pthread_setname_np(pthread_self(), "HttpServerPool");
        const auto work = boost::asio::make_work_guard(_context);
        // A handler that throws must not take the whole process down with its thread.
        for (;;) {
            try {
                _context.run();
                return;
            } catch (const std::exception& e) {
                LogLevel0(L"HttpServer: " + text::UTF8_UTF16(e.what()));
            } catch (...) {
                LogLevel0(L"HttpServer: unknown exception in a pool thread");
            }
        }
    }

    class ShutdownableContext : public boost::asio::io_context
    {
    public:
        void Shutdown() { shutdown(); }
    };

    const size_t _size;
    ShutdownableContext _context;
    std::vector<std::thread> _threads;
    bool _started = false;
};

HttpServerBase::HttpServerBase(size_t poolSize, std::vector<ListenerSettings>&& settings,
                               std::chrono::milliseconds retryPeriod)
    : _pool(std::make_unique<Pool>(poolSize)), _retryPeriod(retryPeriod)
{
    for (auto& s : settings) {
        ListenerInfo info{text::UTF8_UTF16(s.Address), s.Port, s.Tls.has_value()};
        if (s.Tls) {
            auto tls = MakeTlsContext(*s.Tls);
            auto server_settings = CommonSettings<TlsTraits>(s);
            server_settings.tls_context(std::move(tls));
            _servers.push_back(std::make_unique<HttpServerInternal<TlsTraits>>(_pool->Context(),
                                                                               std::move(server_settings)));
        } else {
            _servers.push_back(std::make_unique<HttpServerInternal<PlainTraits>>(
                _pool->Context(), CommonSettings<PlainTraits>(s)));
        }
        _listeners.push_back(std::move(info));
    }
}

HttpServerBase::~HttpServerBase()
{
    bool stopped = false;
    {
        std::lock_guard lock(_mutex);
        stopped = _stopped;
    }
    if (_pool->Started() && !stopped)
        _Stop(LogCloseFailure());
    if (_watchThread.joinable())
        _watchThread.join();
    _pool->StopContext();
    _pool->Join();
    _pool->Shutdown();
    _listeners.clear();
    _servers.clear();
}

void HttpServerBase::Start()
{
    // Before anything is posted: a second Start must not report the listeners opened again.
    _pool->CheckNotStarted();
    for (size_t i = 0; i < _servers.size(); ++i)
        StartServer(i);
    _pool->Start();
    _watchThread = std::thread([this] { Watch(); });
}

void HttpServerBase::StartServer(size_t index)
{
    _servers.at(index)->OpenAsync([this, index] { _Opened(index); },
                                  [this, index](const std::exception_ptr& error) { _Failed(index, error); });
}

void HttpServerBase::_Opened(size_t index)
{
    const ListenerInfo& info = _listeners[index];
    if (OnListenerOpened)
        OnListenerOpened(info.Address, info.Port, info.Tls);
    if (auto log = Environment()->DebugLog()) {
        log->LogRecord(wstring_format(L"RestListener opened at %ls://%ls:%d", info.Tls ? L"https" : L"http",
                                      info.Address, static_cast<int>(info.Port)));
    }
}

void HttpServerBase::_Failed(size_t index, const std::exception_ptr& error)
{
    {
        std::lock_guard lock(_mutex);
        _failed.insert(index);
        _wake.notify_all();
    }
    const ListenerInfo& info = _listeners[index];
    if (OnListenerFailed)
        OnListenerFailed(info.Address, info.Port, info.Tls, error);
}

void HttpServerBase::Watch()
{
    pthread_setname_np(pthread_self(), "HttpServerWatch");
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_wake.wait_for(lock, _retryPeriod, [this] { return _stop; }))
            return;
        for (const size_t index : _failed)
            StartServer(index);
        _failed.clear();
    }
}

void HttpServerBase::_Stop(std::function<void(const std::exception_ptr&)> onError)
{
    {
        std::lock_guard lock(_mutex);
        if (_stopped)
            return;
        _stopped = true;
        _stop = true;
        _wake.notify_all();
    }
    if (_pool->Started()) {
        std::vector<std::future<void>> closed;
        for (auto& server : _servers) {
            auto done = std::make_shared<std::promise<void>>();
            closed.push_back(done->get_future());
            server->CloseAsync([done] { done->set_value(); },
                               [done, onError](const std::exception_ptr& error) {
                                   done->set_value();
                                   onError(error);
                               });
        }
        for (auto& future : closed)
            future.wait();
        _pool->StopContext();
    } else {
        // Nothing runs the context: close here.
        for (auto& server : _servers) {
            try {
                server->CloseSync();
            } catch (...) {
                onError(std::current_exception());
            }
        }
    }
    if (_watchThread.joinable())
        _watchThread.join();
}

}  // namespace Web::Restinio
