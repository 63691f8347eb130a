// src/web/http_server.cpp
#include "web/http_server.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "web/http_listener.h"
#include "web/router_texts.h"

#include <algorithm>

#include <pthread.h>

namespace Web::Restinio {

namespace listener {

void LogLevel0(const std::wstring& line)
{
    if (auto log = Environment()->DebugLog())
        log->LogRecord(std::wstring_view(line), 0);
}

restinio::writable_items_container_t MalformedRequestAnswer(const char* description)
{
    std::string detail = description;
    std::replace(detail.begin(), detail.end(), '"', '\'');
    const std::string body =
        R"({"Detail":")" + detail + R"(","Status":400,"Title":")" + kBadRequestTitle + R"("})";
    restinio::writable_items_container_t items;
    items.emplace_back("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/json; "
                       "charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    return items;
}

}  // namespace listener

namespace {

using listener::LogLevel0;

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
                               std::chrono::milliseconds retryPeriod, const ConnectionLimits& limits)
    : _pool(std::make_unique<Pool>(poolSize)), _trim(std::make_shared<BurstTrim>(_pool->Context())),
      _retryPeriod(retryPeriod), _drain(limits.Drain)
{
    for (auto& s : settings) {
        ListenerInfo info{text::UTF8_UTF16(s.Address), s.Port, s.Tls.has_value()};
        s.BoundPort = std::make_shared<std::atomic<uint16_t>>(0);
        _boundPorts.push_back(s.BoundPort);
        auto guard = std::make_shared<ConnectionGuard>(limits, info.Address + L":" + std::to_wstring(s.Port));
        _servers.push_back(s.Tls ? listener::MakeTlsListener(_pool->Context(), s, guard, _trim)
                                 : listener::MakePlainListener(_pool->Context(), s, guard, _trim));
        _guards.push_back(std::move(guard));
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
    const uint16_t port = BoundPort(index);
    if (OnListenerOpened)
        OnListenerOpened(info.Address, port, info.Tls);
    if (auto log = Environment()->DebugLog()) {
        log->LogRecord(wstring_format(L"RestListener opened at %ls://%ls:%d", info.Tls ? L"https" : L"http",
                                      info.Address, static_cast<int>(port)));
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
        // Every request read so far is answered before its connection closes; nothing more is read, and
        // a connection accepted now is closed at once.
        for (const auto& guard : _guards)
            guard->EndInput();
        const auto deadline = std::chrono::steady_clock::now() + _drain;
        for (const auto& guard : _guards) {
            if (!guard->WaitClosed(deadline)) {
                LogLevel0(L"HttpServer: stopping with connections of " + guard->Listener() +
                          L" whose answers did not leave in time");
            }
        }
    }
    // RESTinio re-arms an acceptor's accept on whichever pool thread took the last connection, outside the
    // strand its close runs on, so a close on the pool could race a connection arriving. With the pool
    // stopped first, the acceptors close here with nothing else touching them.
    _pool->StopContext();
    _pool->Join();
    for (auto& server : _servers) {
        try {
            server->CloseSync();
        } catch (...) {
            onError(std::current_exception());
        }
    }
    if (_watchThread.joinable())
        _watchThread.join();
}

}  // namespace Web::Restinio
