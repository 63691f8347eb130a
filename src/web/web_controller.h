// src/web/web_controller.h
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"
#include "common/text/text_convert.h"
#include "core/controller.h"
#include "core/event.h"
#include "core/service_brain.h"
#include "core/service_controllers.h"
#include "web/http_listener_event.h"
#include "web/http_server.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// The listeners of one web server with router type R on one pool of 10 threads. Every opening and every
// failed attempt of a listener reaches the brain as a queued HttpListenerStateChangedEvent.
template <typename R> class WebServer
{
public:
    using Wrapper = Web::Restinio::HttpServer<R>;
    static constexpr size_t kPoolSize = 10;

    // Loads the TLS files of the settings and throws when they cannot be used.
    WebServer(std::vector<typename Wrapper::Settings>& settings, Core::IServiceBrain& brain)
        : _server(std::make_shared<Wrapper>(kPoolSize, settings))
    {
        _server->OnListenerOpened = [&brain](const std::wstring& address, uint16_t, bool) {
            _Fire(brain, address, true);
        };
        _server->OnListenerFailed = [&brain](const std::wstring& address, uint16_t, bool,
                                             std::exception_ptr) { _Fire(brain, address, false); };
    }
    virtual ~WebServer() = default;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens every listener asynchronously and starts the pool and the watch thread.
    virtual void Start() { _server->Start(); }
    // Closes the listeners and stops the pool. A listener that fails to close is logged: the service's
    // shut-down, and with it the storage's last write, goes on.
    virtual void Stop() { _server->Stop(Web::Restinio::LogCloseFailure()); }

    const std::vector<Web::Restinio::HttpServerBase::ListenerInfo>& Listeners() const
    {
        return _server->Listeners();
    }

private:
    // On a pool thread, which must not see an exception.
    static void _Fire(Core::IServiceBrain& brain, const std::wstring& address, bool opened) noexcept
    {
        try {
            brain.FireAsyncEvent(std::make_shared<Sync::HttpListenerStateChangedEvent>(address, opened));
        } catch (const std::exception& e) {
            if (auto log = Environment()->DebugLog()) {
                log->LogRecord(L"HttpServer: listener event lost: " + text::UTF8_UTF16(e.what()), 0);
            }
        }
    }

    std::shared_ptr<Wrapper> _server;
};

// What the REST and the auxiliary controller share: on the brain's start event they make their service
// and, when the settings allow, their server and start it; on the stop event (and at the latest when
// destroyed) they stop and drop the server before the service its routers use. A server that cannot be
// made or started (a TLS file that cannot be loaded) is logged at level 0 and left out: the brain and
// the rest of the service go on without it.
template <typename Service, typename Server>
class WebController : public Core::Controller<Core::IServiceBrain, ControllerId>
{
public:
    ~WebController() override
    {
        for (const auto& handler : _handlers) {
            _brain.RemoveEventHandler(handler);
        }
        Stop();
    }

    // Makes what is missing and starts a server it made. Brain thread.
    ErrInfo Start()
    {
        ErrInfo result("Start", __FILE__, __LINE__);
        try {
            if (!_service) {
                _service = _MakeService();
            }
            if (!_server) {
                _server = _MakeServer();
                if (_server) {
                    _server->Start();
                }
            }
        } catch (const std::exception& e) {
            _NotStarted(text::UTF8_UTF16(e.what()), result);
        } catch (...) {
            _NotStarted(L"unknown error", result);
        }
        return result;
    }

    // Stops and drops the server, then deletes the service.
    void Stop()
    {
        if (_server) {
            _server->Stop();
            _server.reset();
        }
        _service.reset();
    }

    // The working folder whose "certs/rest" holds the TLS files and the access token.
    const std::wstring& GetWorkingPath() const { return _workingPath; }

protected:
    // An empty workingPath means the process's working folder.
    WebController(Core::IServiceBrain& brain, ControllerId id, std::wstring workingPath,
                  std::wstring logPrefix)
        : Core::Controller<Core::IServiceBrain, ControllerId>(brain, id, Sync::kStartEventId,
                                                              Sync::kStopEventId),
          _log(Environment()->DebugLog()),
          _workingPath(workingPath.empty() ? Environment()->GetWorkingPath() : std::move(workingPath)),
          _logPrefix(std::move(logPrefix))
    {
        // After the base's handlers, so they run after its _Setup and _Cleanup.
        _handlers.push_back(
            _brain.AddEventHandler(Sync::kStartEventId, [this](const Sync::Event&) { Start(); }));
        _handlers.push_back(
            _brain.AddEventHandler(Sync::kStopEventId, [this](const Sync::Event&) { Stop(); }));
    }

    virtual std::unique_ptr<Service> _MakeService() const = 0;
    // Empty when the settings ask for no server. May throw.
    virtual std::shared_ptr<Server> _MakeServer() const = 0;

    void _NotStarted(const std::wstring& reason, ErrInfo& result)
    {
        // Dropping it joins whatever it started.
        _server.reset();
        _Log(L"the server is not started: " + reason, 0);
        result.StrError(L"the server is not started: " + reason);
    }

    void _Log(const std::wstring& line, int level) const
    {
        if (_log) {
            _log->LogRecord(_logPrefix + line, level);
        }
    }

    std::shared_ptr<IDebugLog> _log;
    const std::wstring _workingPath;
    const std::wstring _logPrefix;
    std::shared_ptr<Server> _server;
    std::unique_ptr<Service> _service;

private:
    std::vector<Sync::EventHandlerId> _handlers;
};

}  // namespace quillon
