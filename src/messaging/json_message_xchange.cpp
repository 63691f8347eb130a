// src/messaging/json_message_xchange.cpp
#include "messaging/json_message_xchange.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/threads/timer.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace Network {

namespace {

// Runs JSON over TCP on top of a manager it creates, passing connection events and messages on to
// caller-supplied handlers. Init installs the handlers, starts the manager and arms a one-shot
// timer that re-arms itself after each idle pass. Listening and connecting are refused until the
// manager reports itself started. Notifications come back through the receiver methods, which take
// a snapshot of the handlers under a mutex and call them after releasing it. Stop ends the timer
// before the listener and manager, and leaves the handlers in place so a later Init can start
// over.
constexpr const char* kJsonMessageXchangeSource = "subm_common/src/json/JsonMessageXchange";

class JsonMessageXchange : public IJsonMessageXchange, public IJsonTcpReceiver
{
public:
    JsonMessageXchange(const wchar_t* name, uint64_t index, JsonTcpManagerCreator creator);
    ~JsonMessageXchange() override;
    // The timer callback and the manager's receiver field both hold a raw pointer to this object,
    // so a copy or a move would leave them pointing at the wrong engine.
    JsonMessageXchange(const JsonMessageXchange&) = delete;
    JsonMessageXchange& operator=(const JsonMessageXchange&) = delete;

    // IJsonMessageXchange
    uint64_t GetIndex() const override { return _index; }
    std::wstring GetId() const override { return _name; }
    ErrInfo Init(INetManager& reactor, const JsonMessageXchangeInfo& info) override;
    ErrInfo StartJsonServer(const wchar_t* address, uint32_t port, bool secure) override;
    ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& out, const wchar_t* address, uint32_t port,
                                const std::wstring& id, bool secure) override;
    ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& out, const wchar_t* local,
                                    uint32_t localPort, const wchar_t* remote, uint32_t remotePort,
                                    const std::wstring& id, bool secure) override;
    void Stop() override;
    void IdleBackground() override;
    SockAddr GetListenAddr() const override;

    // IJsonTcpReceiver
    void OnAccept(const std::shared_ptr<IJsonTcpConnect>& connect) override;
    void OnConnect(const std::shared_ptr<IJsonTcpConnect>& connect) override;
    void OnDisconnect(const std::shared_ptr<IJsonTcpConnect>& connect) override;
    void OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>& connect,
                       const std::shared_ptr<JsonMsg>& msg) override;
    void OnError(const std::shared_ptr<IJsonTcpConnect>& connect, ErrInfo error) override;

    std::wstring DbgLogStr(const std::wstring& id, const std::wstring& address) const;
    std::wstring DbgLogStr(const IJsonTcpConnect& connect) const;

private:
    // One Init call's handlers, published as a shared const set and never changed afterwards. A
    // notification that is already running keeps its set alive while a repeated Init swaps in
    // another.
    struct Handlers
    {
        JsonMessageXchangeInfo::ConnectHandler connect;
        JsonMessageXchangeInfo::LoginHandler login;
        JsonMessageXchangeInfo::MessageHandler message;
        JsonMessageXchangeInfo::DisconnectHandler disconnect;
    };

    void _DoOnTcpConnectionBegin(const std::shared_ptr<IJsonTcpConnect>& connect, bool outgoing);
    void _IdlePass();
    void _StartIdleTimer();
    void _StopIdleTimer();
    // Returns a counted copy so that callers use the manager after the mutex is released. Holding
    // the lock across a manager call could deadlock, because a notification raised inside that
    // call takes the same mutex in _Handlers.
    std::shared_ptr<IJsonTcpManager> _Manager() const;
    std::shared_ptr<const Handlers> _Handlers() const;

    bool _LogOn() const { return _logOn && _log != nullptr; }
    // Details need a log level above 1: at level 1 the create, init and stop records are written,
    // but the connection notifications and connect requests are not.
    bool _LogDetails() const { return _LogOn() && _log->GetLogLevel() > 1; }
    void _Log(std::wstring text, int level) const;
    void _LogPlain(std::wstring text) const;

    const std::wstring _name;
    const uint64_t _index;
    const JsonTcpManagerCreator _creator;
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    // Decided once in the constructor, so enabling the log source later does not affect an engine
    // that already exists.
    bool _logOn = false;

    // Guards the manager and the handlers, which the reactor and the timer threads read.
    mutable std::mutex _mutex;
    std::shared_ptr<IJsonTcpManager> _manager;
    std::shared_ptr<const Handlers> _handlers;
    // Set after a successful StartListen and cleared by Stop. It is atomic because
    // StartJsonServer, GetListenAddr and Stop use it without taking the mutex.
    std::atomic<bool> _listening{false};

    // Guards the decision to re-arm, so that a Stop during a pass keeps the timer off.
    std::mutex _timerMutex;
    bool _timerOn = false;
    uint32_t _idlePeriodMs = 1000;
    // Declared last so that it is built after, and destroyed before, the members its callback
    // uses.
    cmn::SimpleTimerCb _idleTimer;
};

JsonMessageXchange::JsonMessageXchange(const wchar_t* name, uint64_t index, JsonTcpManagerCreator creator)
    : _name(name != nullptr ? name : L""), _index(index), _creator(std::move(creator)),
      _idleTimer([this] { _IdlePass(); })
{
    Environment env;
    _log = env->DebugLog();
    _logPrefix = L"JsonMessageXchange: " + _name + L": ";
    _logOn = _log != nullptr && _log->IsLogEnabled(L"JsonMessageXchange");
    if (_LogOn()) {
        _Log(_logPrefix + L"Created", 1);
    }
}

JsonMessageXchange::~JsonMessageXchange()
{
    // The timer goes first because its callback runs _IdlePass on this object, which must not
    // happen while the members are being torn down.
    _idleTimer.SyncDestroy();
    Stop();
    if (_LogOn()) {
        _Log(_logPrefix + L"Destroyed", 1);
    }
    // The manager goes before the handlers it reports to.
    std::shared_ptr<IJsonTcpManager> manager;
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(_mutex);
        manager.swap(_manager);
        // With the handler set moved out, a notification raised while the manager is released
        // below finds a null set and is dropped. Both pointers are swapped under the lock but
        // released outside it, since such a notification locks the same mutex.
        handlers.swap(_handlers);
    }
    manager.reset();
}

void JsonMessageXchange::_Log(std::wstring text, int level) const
{
    if (_log) {
        _log->LogRecord(std::move(text), level);
    }
}

void JsonMessageXchange::_LogPlain(std::wstring text) const
{
    if (_log) {
        _log->LogRecord(std::move(text));
    }
}

std::wstring JsonMessageXchange::DbgLogStr(const std::wstring& id, const std::wstring& address) const
{
    return wstring_format(L"%ls(id=%ls addr=%ls): ", _logPrefix, id, address);
}

std::wstring JsonMessageXchange::DbgLogStr(const IJsonTcpConnect& connect) const
{
    return DbgLogStr(connect.GetId(), connect.GetRemoteAddr());
}

std::shared_ptr<IJsonTcpManager> JsonMessageXchange::_Manager() const
{
    std::lock_guard lock(_mutex);
    return _manager;
}

std::shared_ptr<const JsonMessageXchange::Handlers> JsonMessageXchange::_Handlers() const
{
    std::lock_guard lock(_mutex);
    return _handlers;
}

ErrInfo JsonMessageXchange::Init(INetManager& reactor, const JsonMessageXchangeInfo& info)
{
    if (_LogOn()) {
        _Log(_logPrefix + L"Init called", 1);
    }
    // The handlers are copied and published before the manager starts, so the first notification
    // already finds them.
    auto handlers = std::make_shared<Handlers>(
        Handlers{info.connectHandler, info.loginHandler, info.messageHandler, info.disconnectHandler});
    const ComponentInfo component{_name};
    // Made outside the lock, since a supplied creator is foreign code. It may return null, which
    // is turned into an error further down instead of being used.
    std::shared_ptr<IJsonTcpManager> manager =
        _creator ? _creator(component, _index, reactor)
                 : JsonTcpFactory::CreateJsonTcpManager(component, _index, reactor, nullptr);
    std::shared_ptr<IJsonTcpManager> replaced;
    {
        std::lock_guard lock(_mutex);
        _handlers = std::move(handlers);
        replaced = std::exchange(_manager, manager);
    }
    // The old manager's connections end with it.
    replaced.reset();
    {
        std::lock_guard lock(_timerMutex);
        // Takes the timer lock because on a repeated Init the earlier timer may still be running,
        // and its pass reads the period when it re-arms.
        _idlePeriodMs = info.idlePeriodMs;
    }

    ErrInfo result("Init", kJsonMessageXchangeSource, __LINE__);
    if (!manager) {
        result.StrError(_logPrefix + L"Can not create JsonTcpManager");
    } else {
        JsonTcpManagerInfo managerInfo;
        managerInfo.keepAlive = info.keepAlive;
        managerInfo.receiver = this;
        managerInfo.msgFactory = info.msgFactory;
        result = manager->Init(managerInfo);
        if (result.IsOk()) {
            result = manager->Start();
        }
    }
    if (result.IsOk()) {
        _StartIdleTimer();
        if (_LogOn()) {
            _Log(_logPrefix + L"JsonTcpManager init & start OK", 1);
        }
        return result;
    }
    // On a repeated Init the timer of the earlier one may still be armed, so a failure has to
    // switch it off too. The failed manager stays in the member, and later calls are turned away
    // by their IsStarted checks.
    _StopIdleTimer();
    if (manager) {
        manager->Stop();
    }
    // Logged whenever a log object exists, even with this source disabled, because _Log checks
    // only the pointer and the _LogOn test is left out here.
    _Log(_logPrefix + L"JsonTcpManager init & start ERROR: " + result.GetErrorTextShort(), 0);
    return result;
}

void JsonMessageXchange::_StartIdleTimer()
{
    std::lock_guard lock(_timerMutex);
    _timerOn = true;
    _idleTimer.StartTimer(_idlePeriodMs);
}

void JsonMessageXchange::_StopIdleTimer()
{
    std::lock_guard lock(_timerMutex);
    // Cancelling alone is not enough when a pass is already running, since that pass would start
    // the timer again at its end. Clearing the flag under the same lock makes it skip that step.
    _timerOn = false;
    _idleTimer.CancelTimer();
}

void JsonMessageXchange::_IdlePass()
{
    // The pass runs without the timer lock, so Stop need not wait for it to take that lock.
    // Re-arming only afterwards keeps timer passes from overlapping: with a period of 1000 ms and
    // a pass of 300 ms, passes begin about 1300 ms apart.
    IdleBackground();
    std::lock_guard lock(_timerMutex);
    if (_timerOn) {
        _idleTimer.StartTimer(_idlePeriodMs);
    }
}

void JsonMessageXchange::IdleBackground()
{
    if (std::shared_ptr<IJsonTcpManager> manager = _Manager()) {
        manager->IdleBackground();
    }
}

SockAddr JsonMessageXchange::GetListenAddr() const
{
    std::shared_ptr<IJsonTcpManager> manager = _Manager();
    return manager && _listening.load() ? manager->GetListenAddr() : SockAddr();
}

ErrInfo JsonMessageXchange::StartJsonServer(const wchar_t* address, uint32_t port, bool secure)
{
    ErrInfo err("StartJsonServer", kJsonMessageXchangeSource, __LINE__);
    if (_LogDetails()) {
        _LogPlain(_logPrefix + (secure ? L"Start Secure JSON server called" : L"Start JSON server called"));
    }
    if (_listening.load()) {
        if (_LogDetails()) {
            _LogPlain(_logPrefix +
                      (secure ? L"Secure JSON server already started" : L"JSON server already started"));
        }
        // No error text was set, so this reports success. A second call with another address or
        // port, or another secure flag, also gets success while the first listener stays as it
        // was.
        return err;
    }
    std::shared_ptr<IJsonTcpManager> manager = _Manager();
    if (!manager || !manager->IsStarted()) {
        return err.StrError(_logPrefix + L"Wrong call to StartJsonServer() before Init()");
    }
    const SockAddr addr(address != nullptr ? address : L"", static_cast<int>(port));
    ErrInfo result = manager->StartListen(addr, secure);
    if (result.IsOk()) {
        _listening.store(true);
        if (_LogDetails()) {
            // The bound address tells the port the system chose for port 0.
            const SockAddr bound = manager->GetListenAddr();
            _LogPlain(_logPrefix + L"JSON TCP-server started OK -- " +
                      (bound.IsSet() ? bound : addr).ToString());
        }
    } else {
        _LogPlain(_logPrefix + L"Listen: " + addr.ToString() + L", Error: " + result.GetErrorTextShort());
    }
    return result;
}

ErrInfo JsonMessageXchange::ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& out, const wchar_t* address,
                                                uint32_t port, const std::wstring& id, bool secure)
{
    return ConnectToJsonServerFrom(out, nullptr, 0, address, port, id, secure);
}

ErrInfo JsonMessageXchange::ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& out,
                                                    const wchar_t* local, uint32_t localPort,
                                                    const wchar_t* remote, uint32_t remotePort,
                                                    const std::wstring& id, bool secure)
{
    ErrInfo err("ConnectToJsonServerFrom", kJsonMessageXchangeSource, __LINE__);
    const SockAddr remoteAddr(remote != nullptr ? remote : L"", static_cast<int>(remotePort));
    SockAddr localAddr;
    if (local != nullptr) {
        // Without a local address the socket address stays unset and localPort is ignored.
        localAddr.Set(local, static_cast<int>(localPort));
    }
    const std::wstring prefix = DbgLogStr(id, remoteAddr.ToString());
    std::shared_ptr<IJsonTcpManager> manager = _Manager();
    if (!manager || !manager->IsStarted()) {
        // A failed call leaves the caller with a null pointer, not with a connection from an
        // earlier attempt.
        out.reset();
        return err.StrError(prefix + L"Wrong call to ConnectToJsonServer() before Init()");
    }
    if (_LogDetails()) {
        _LogPlain(
            prefix +
            (secure ? L"Outgoing secure TCP connect request to: " : L"Outgoing TCP connect request to: ") +
            remoteAddr.ToString());
    }
    ErrInfo result = manager->CreateClientConnect(out, localAddr, remoteAddr, id, secure);
    // Success requires both an OK result and a connection; if either is missing, the output is
    // cleared.
    if (!result.IsOk() || !out) {
        out.reset();
        if (_LogOn()) {
            _LogPlain(prefix +
                      (secure ? L"Outgoing Secure TCP connect request to: "
                              : L"Outgoing TCP connect request to: ") +
                      remoteAddr.ToString() + L", Failed: " + result.GetErrorTextShort());
        }
        if (result.IsOk()) {
            // The manager made no connection and said nothing: never report that as a success.
            result = err.StrError(prefix + L"No connection was made");
        }
    }
    return result;
}

void JsonMessageXchange::Stop()
{
    if (_LogOn()) {
        _Log(_logPrefix + L"Stop called", 1);
    }
    // The timer stops before the manager so that no new pass is scheduled for it. The handlers
    // stay installed, so disconnects that the manager reports while stopping still reach the
    // owner.
    _StopIdleTimer();
    std::shared_ptr<IJsonTcpManager> manager = _Manager();
    if (manager && manager->IsStarted()) {
        if (_listening.load()) {
            manager->StopListen();
        }
        manager->Stop();
    }
    // A stopped engine that is initialised again may listen again.
    _listening.store(false);
    if (_LogOn()) {
        _Log(_logPrefix + L"Stopped", 1);
    }
}

void JsonMessageXchange::_DoOnTcpConnectionBegin(const std::shared_ptr<IJsonTcpConnect>& connect,
                                                 bool outgoing)
{
    if (_LogDetails()) {
        _LogPlain(wstring_format(L"%lsTCP notification: %ls address: \"%ls\"", _logPrefix,
                                 outgoing ? L"outgoing TCP connected OK to" : L"Incoming TCP connection from",
                                 connect->GetRemoteAddr()));
    }
    std::shared_ptr<const Handlers> handlers = _Handlers();
    if (handlers && handlers->connect) {
        handlers->connect(connect, _index);
    }
}

void JsonMessageXchange::OnAccept(const std::shared_ptr<IJsonTcpConnect>& connect)
{
    if (connect) {
        // The argument is a reference to someone else's pointer; this copy keeps the connection
        // alive even if the handler causes that pointer to be reset.
        std::shared_ptr<IJsonTcpConnect> keep = connect;
        _DoOnTcpConnectionBegin(keep, false);
    }
}

void JsonMessageXchange::OnConnect(const std::shared_ptr<IJsonTcpConnect>& connect)
{
    if (connect) {
        std::shared_ptr<IJsonTcpConnect> keep = connect;
        _DoOnTcpConnectionBegin(keep, true);
    }
}

void JsonMessageXchange::OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>& connect,
                                       const std::shared_ptr<JsonMsg>& msg)
{
    if (!connect || !msg) {
        return;
    }
    std::shared_ptr<const Handlers> handlers = _Handlers();
    if (!handlers) {
        return;
    }
    // While a login handler is set and the connection has no id, each message goes to login and no
    // further. If login returns "A" for the first message, that message is used up and the second
    // goes on to the filter below; if it returns an empty id, the second goes to login again.
    // Connections opened with a non-empty id skip this step.
    if (handlers->login && connect->GetId().empty()) {
        const std::wstring id = handlers->login(connect, msg, _index);
        if (!id.empty()) {
            connect->SetId(id);
            if (_LogDetails()) {
                _LogPlain(DbgLogStr(*connect) + L"login handler has assigned peer ID");
            }
        }
        return;
    }
    // A true result means the connection has dealt with the message itself, so the message handler
    // does not see it.
    if (connect->DoPreprocessingFilter(msg)) {
        return;
    }
    if (handlers->message) {
        handlers->message(connect, msg);
    }
}

void JsonMessageXchange::OnDisconnect(const std::shared_ptr<IJsonTcpConnect>& connect)
{
    if (!connect) {
        return;
    }
    if (_LogDetails()) {
        _LogPlain(DbgLogStr(*connect) + L"TCP notification: Disconnect ");
    }
    std::shared_ptr<const Handlers> handlers = _Handlers();
    if (handlers && handlers->disconnect) {
        handlers->disconnect(connect, nullptr);
    }
}

void JsonMessageXchange::OnError(const std::shared_ptr<IJsonTcpConnect>& connect, ErrInfo error)
{
    if (!connect) {
        return;
    }
    const std::wstring text = error.GetErrorTextShort();
    if (_LogDetails()) {
        _LogPlain(DbgLogStr(*connect) + L"TCP notification: Error: " + text);
    }
    std::shared_ptr<const Handlers> handlers = _Handlers();
    if (handlers && handlers->disconnect) {
        // Errors share the disconnect handler with ordinary closes, and the non-null text tells
        // them apart. It points to a local string, so a handler that needs it later must copy it.
        handlers->disconnect(connect, &text);
    }
}

}  // namespace

// The engine comes back idle: it has no manager and no armed timer until Init. A null name is
// treated as an empty one.
std::unique_ptr<IJsonMessageXchange> CreateJsonMessageXchange(const wchar_t* name, uint64_t index,
                                                              JsonTcpManagerCreator creator)
{
    return std::make_unique<JsonMessageXchange>(name, index, std::move(creator));
}

}  // namespace Network
