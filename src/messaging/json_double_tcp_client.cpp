// src/messaging/json_double_tcp_client.cpp
#include "messaging/json_double_tcp_client.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/threads/lock_guard.h"
#include "common/threads/timer.h"
#include "common/time/clock.h"
#include "messaging/json_message_xchange.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace Network {

namespace {

constexpr const char* kJsonDoubleTcpClientSource = "subm_common/src/json/JsonDoubleTcpClient";

using ClientMutex = DebugMutex<std::recursive_mutex>;
using ClientLock = LockGuard<ClientMutex>;

constexpr uint32_t kLockThresholdMs = 5;

}  // namespace

// Link records change only under the State lock. The reactor's handlers take that lock alone; the
// background pass and set-up decide under the Setup and State locks, then disconnect and start
// connections holding only the Setup lock, because closing a socket waits for a callback running on it,
// and such a callback may be waiting for the State lock.
class JsonDoubleTcpClient : public IJsonDoubleTcpClient
{
public:
    // While the client is set up, two fields give the state of a link. A deadline of 0 means
    // connected; a nonzero deadline with connecting set is an attempt that runs out at that time;
    // a nonzero deadline without connecting is a pause that ends in a new attempt. A deadline of 0
    // also stands in a client that is not set up, so readers must check _setUp as well.
    struct JsonTcpLinkData
    {
        std::wstring id;
        std::shared_ptr<IJsonTcpConnect> connection;
        // 0 while connected (or not set up); otherwise when the background pass acts on the link.
        uint64_t deadline = 0;
        // From the start of an attempt until the link connects or the attempt is given up.
        bool connecting = false;
        // The attempt's connection is being made outside the State lock: its connect may be reported
        // before the record holds it.
        bool starting = false;
        // A connection being disconnected outside the State lock; what it still reports is stale.
        std::shared_ptr<IJsonTcpConnect> retiring;
    };

    JsonDoubleTcpClient(INetManager& reactor, const JsonDoubleTcpClientCrParams& params);
    ~JsonDoubleTcpClient() override;
    JsonDoubleTcpClient(const JsonDoubleTcpClient&) = delete;
    JsonDoubleTcpClient& operator=(const JsonDoubleTcpClient&) = delete;

    ErrInfo SetupConnections(const JsonDoubleTcpClientParams& params) override;
    void CleanupConnections() override;
    void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) override;
    JsonTcpKeepAliveSettings GetKeepAliveSettings() override;
    void SetBinPipesEnabled(bool send, bool receive) override;
    bool SendMessage(const JsonMsg& msg) override;
    std::shared_ptr<JsonMsg> GetMessage() override;
    bool IsConnected(uint32_t mask) override;
    uint32_t ConnectionsState() override;
    uint64_t GetDroppedMessageCount() const override { return _dropped.load(); }

private:
    using Connections = std::array<std::shared_ptr<IJsonTcpConnect>, 2>;

    // Engine handlers.
    void _ConnectHandler(const std::shared_ptr<IJsonTcpConnect>& connect);
    std::wstring _LoginHandler();
    void _MessageHandler(const std::shared_ptr<JsonMsg>& msg);
    void _DisconnectHandler(const std::shared_ptr<IJsonTcpConnect>& connect, const std::wstring* error);

    void _BackgroundPass();
    // Under the State lock.
    void _BeginAttempt(JsonTcpLinkData& link, uint64_t now);
    void _CheckAndReconnectLink(JsonTcpLinkData& link, uint64_t now, bool& start);
    // Under the Setup lock only.
    ErrInfo _ConnectLink(size_t index);
    ErrInfo _ConLinkImpl(size_t index, std::shared_ptr<IJsonTcpConnect>& connection);

    int _FindLink(const std::wstring& id) const;
    Connections _CurrentConnections();
    void _Raise(JsonMsgChanEvent event) const;
    uint64_t _Ticks(uint32_t ms) const { return hrt::GetClockTicksByMillisecs(ms); }
    void _Log(std::wstring text, int level) const;

    const std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _logOn = false;

    // Where Setup and State are both needed, Setup is taken first; the reverse order could
    // deadlock with the background pass. The Queue lock is held without either of the others being
    // taken inside it.
    ClientMutex _setupMutex;
    ClientMutex _queueMutex;
    ClientMutex _stateMutex;

    const uint32_t _connectWaitMs;
    const uint32_t _retryWaitMs;
    const uint32_t _passPeriodMs;
    const size_t _maxQueued;

    // State lock.
    std::atomic<bool> _setUp{false};
    // Link 0 answers to bit 1 and link 1 to bit 2 in IsConnected and ConnectionsState.
    std::array<JsonTcpLinkData, 2> _links;
    // Setup lock.
    std::array<JsonTcpConnectParams, 2> _params;
    // Both switches are remembered so that connections made later start with the same setting.
    bool _sendPipeEnabled = true;
    bool _recvPipeEnabled = true;
    // Queue lock.
    std::deque<std::shared_ptr<JsonMsg>> _queue;
    // Set by the first dropped message and cleared by the next one that is queued, so a run of
    // drops is logged once.
    bool _overflowing = false;
    std::atomic<uint64_t> _dropped{0};

    const std::shared_ptr<IJsonMessageFilter> _filter;
    const std::function<void(JsonMsgChanEvent)> _eventCallback;
    const std::shared_ptr<PacketPipeManager> _pipeManager;
    cmn::SimpleTimerCb _timer;
    // Set at construction and reset at destruction only; its handlers call this object.
    std::shared_ptr<IJsonMessageXchange> _engine;
};

// A failed engine start does not fail the construction: _engine stays null, and SetupConnections
// reports the error when it is called.
JsonDoubleTcpClient::JsonDoubleTcpClient(INetManager& reactor, const JsonDoubleTcpClientCrParams& params)
    : _name(params.name), _setupMutex(L"JsonDoubleTcpClient-" + params.name + L"-Setup-mutex"),
      _queueMutex(L"JsonDoubleTcpClient-" + params.name + L"-Queue-mutex"),
      _stateMutex(L"JsonDoubleTcpClient-" + params.name + L"-State-mutex"),
      _connectWaitMs(params.connectWaitMs), _retryWaitMs(params.retryWaitMs),
      _passPeriodMs(params.passPeriodMs), _maxQueued(params.maxQueuedMessages),
      _filter(
          CreateJsonMessageFilter(params.filterLifetimeMs, params.filterHistoryLength, params.filterClock)),
      _eventCallback(params.eventCallback), _pipeManager(params.pipeManager),
      _timer([this] { _BackgroundPass(); })
{
    Environment env;
    _log = env->DebugLog();
    _logPrefix = L"JsonDoubleTcpClient: " + _name + L": ";
    // Either the general key or the one with this client's name turns tracing on. The queue
    // overflow record does not depend on this flag, only on there being a log.
    _logOn = _log != nullptr && (_log->IsLogEnabled(L"JsonDoubleTcpClient") ||
                                 _log->IsLogEnabled(L"JsonDoubleTcpClient-" + _name));
    // The ids are set before the engine exists, so its callbacks can look them up without a lock.
    _links[0].id = _name + L".link.0";
    _links[1].id = _name + L".link.1";

    {
        ClientLock setup(_setupMutex, L"create", kLockThresholdMs);
        std::shared_ptr<IJsonMessageXchange> engine = CreateJsonMessageXchange(_name.c_str(), 0);
        JsonMessageXchangeInfo info;
        info.msgFactory = params.msgFactory;
        info.keepAlive = params.keepAlive;
        // The handlers capture a bare this and do not keep the object alive, which is why the
        // destructor must reset the engine while the members are still there.
        info.connectHandler = [this](const std::shared_ptr<IJsonTcpConnect>& connect, uint64_t) {
            _ConnectHandler(connect);
        };
        info.loginHandler = [this](const std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<JsonMsg>&,
                                   uint64_t) { return _LoginHandler(); };
        info.messageHandler = [this](const std::shared_ptr<IJsonTcpConnect>&,
                                     const std::shared_ptr<JsonMsg>& msg) { _MessageHandler(msg); };
        info.disconnectHandler = [this](const std::shared_ptr<IJsonTcpConnect>& connect,
                                        const std::wstring* error) { _DisconnectHandler(connect, error); };
        ErrInfo initialised = engine->Init(reactor, info);
        if (initialised.IsOk()) {
            _engine = std::move(engine);
        } else {
            // The engine has logged it.
            initialised.Silent();
        }
    }
    if (_logOn) {
        _Log(_logPrefix + L"Created", 1);
    }
}

JsonDoubleTcpClient::~JsonDoubleTcpClient()
{
    // Cleanup comes first, so a pass that still fires finds _setUp false and does not start the
    // timer again. The timer goes before the engine because a pass reaches the engine through
    // _ConnectLink.
    CleanupConnections();
    _timer.SyncDestroy();
    if (_logOn) {
        _Log(_logPrefix + L"Destroyed", 1);
    }
    // Its manager's connections stop calling the handlers before the members they use go.
    _engine.reset();
}

void JsonDoubleTcpClient::_Log(std::wstring text, int level) const
{
    if (_log) {
        _log->LogRecord(std::move(text), level);
    }
}

// The methods here raise events after leaving their State or Queue lock scope, so a callback can
// query the state or take messages without running into a lock its own event holds.
// CleanupConnections still holds the Setup lock when it raises.
void JsonDoubleTcpClient::_Raise(JsonMsgChanEvent event) const
{
    if (_eventCallback) {
        _eventCallback(event);
    }
}

int JsonDoubleTcpClient::_FindLink(const std::wstring& id) const
{
    // Link ids never change after construction.
    for (size_t i = 0; i < _links.size(); ++i) {
        if (_links[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Hands out shared copies, so callers can work on the connections after the State lock is
// released, and a link dropped meanwhile does not destroy the object under them.
JsonDoubleTcpClient::Connections JsonDoubleTcpClient::_CurrentConnections()
{
    ClientLock state(_stateMutex, L"connections", kLockThresholdMs);
    return {_links[0].connection, _links[1].connection};
}

// Success means that the attempts were made, not that a link is up: errors from the two links are
// only logged, and the background pass keeps trying. The one failure returned is a missing engine.
ErrInfo JsonDoubleTcpClient::SetupConnections(const JsonDoubleTcpClientParams& params)
{
    ErrInfo err("SetupConnections", kJsonDoubleTcpClientSource, __LINE__);
    ClientLock setup(_setupMutex, L"SetupConnections", kLockThresholdMs);
    if (_setUp.load()) {
        // Cleanup takes the Setup lock a second time, which works because the mutex is recursive.
        // The old links must be gone before their parameters are replaced.
        CleanupConnections();
    }
    if (_logOn) {
        _Log(_logPrefix + L"SetupConnections entered", 2);
    }
    if (!_engine) {
        return err.StrError(L"JSON TCP exchange engine was not created");
    }
    _params = {params.link0, params.link1};
    {
        ClientLock state(_stateMutex, L"SetupConnections", kLockThresholdMs);
        // The flag and both attempts are recorded before a socket is opened, because
        // _ConnectHandler ignores a connect while _setUp is false or the link's deadline is 0.
        _setUp.store(true);
        const uint64_t now = hrt::GetClock();
        for (JsonTcpLinkData& link : _links) {
            _BeginAttempt(link, now);
        }
        // A pass that fires on another thread during the connects below waits at the Setup lock
        // until they are done.
        _timer.StartTimer(_passPeriodMs);
    }
    ErrInfo link0 = _ConnectLink(0);
    ErrInfo link1 = _ConnectLink(1);
    if (_logOn) {
        if (!link0.IsOk() && !link1.IsOk()) {
            _Log(wstring_format(
                     L"%lsSetupConnections: not connected yet; keep trying (Link0: %ls)(Link1: %ls)",
                     _logPrefix, link0.GetErrorTextShort(), link1.GetErrorTextShort()),
                 2);
        } else {
            _Log(_logPrefix + L"SetupConnections: successful", 2);
        }
    }
    return err;
}

// Does nothing when the client is not set up, so repeated calls are harmless. The receive queue is
// not touched: messages that arrived earlier can still be taken with GetMessage.
void JsonDoubleTcpClient::CleanupConnections()
{
    ClientLock setup(_setupMutex, L"CleanupConnections", kLockThresholdMs);
    if (!_setUp.load()) {
        return;
    }
    if (_logOn) {
        _Log(_logPrefix + L"CleanupConnections", 2);
    }
    // The connections are moved out under the State lock and closed after it is released. By then
    // _setUp is false and the records are empty, so the disconnects they report change nothing and
    // raise no event of their own.
    Connections former;
    bool wasConnected = false;
    {
        ClientLock state(_stateMutex, L"CleanupConnections", kLockThresholdMs);
        for (size_t i = 0; i < _links.size(); ++i) {
            JsonTcpLinkData& link = _links[i];
            // Has to be read before the deadline is set to 0 below, since 0 is also the mark of a
            // connected link. If neither link was up, no event is raised.
            wasConnected = wasConnected || link.deadline == 0;
            former[i] = std::move(link.connection);
            link.connection.reset();
            link.retiring.reset();
            link.deadline = 0;
            link.connecting = false;
            link.starting = false;
        }
        _setUp.store(false);
        _timer.CancelTimer();
    }
    for (const auto& connection : former) {
        if (connection) {
            connection->Disconnect();
        }
    }
    _filter->ClearAll();
    if (wasConnected) {
        _Raise(JsonMsgChanEvent::LinkStateChanged);
    }
}

// Records an attempt before the engine is called. With starting already set, _ConnectHandler can
// recognise a connect that is reported before the engine call has returned the connection. The
// caller must follow with _ConnectLink, which clears starting again.
void JsonDoubleTcpClient::_BeginAttempt(JsonTcpLinkData& link, uint64_t now)
{
    link.connecting = true;
    link.starting = true;
    link.deadline = now + _Ticks(_connectWaitMs);
}

// Carries out the attempt that _BeginAttempt recorded, then settles the link's record under the
// State lock. A good result only means that the connect is under way: the deadline keeps running
// until _ConnectHandler sets it to 0.
ErrInfo JsonDoubleTcpClient::_ConnectLink(size_t index)
{
    std::shared_ptr<IJsonTcpConnect> connection;
    ErrInfo result = _ConLinkImpl(index, connection);
    const uint64_t now = hrt::GetClock();
    ClientLock state(_stateMutex, L"_ConnectLink", kLockThresholdMs);
    JsonTcpLinkData& link = _links[index];
    // Cleared on success and failure alike; from here on a connect counts only if it comes from
    // the connection in the record.
    link.starting = false;
    // Not connecting any more: the connect was reported meanwhile (and the record holds it already), or
    // the link even went down again.
    if (link.connecting) {
        if (result.IsOk()) {
            if (!link.connection) {
                link.connection = std::move(connection);
            }
        } else {
            link.connection.reset();
            // The link stays marked as connecting, so the first due pass merely turns the failure
            // into a pause, and a later one tries again. With a retry wait of 1000 ms, a start
            // that fails at 0 is given up at 1000 or later and repeated no earlier than 2000.
            link.deadline = now + _Ticks(_retryWaitMs);
        }
    }
    return result;
}

// Needs the Setup lock for the parameters and the pipe switches; the link id may be read without
// the State lock because it is fixed.
ErrInfo JsonDoubleTcpClient::_ConLinkImpl(size_t index, std::shared_ptr<IJsonTcpConnect>& connection)
{
    ErrInfo err("_ConLinkImpl", kJsonDoubleTcpClientSource, __LINE__);
    if (!_engine) {
        return err.StrError(L"JSON TCP exchange engine was not created");
    }
    const JsonTcpConnectParams& params = _params[index];
    // A link without a remote host counts as success with a null connection. Its record still runs
    // through attempts and pauses, but no connection is requested, and the link stays down.
    if (params.remoteHost.empty()) {
        return err;
    }
    const std::wstring& id = _links[index].id;
    if (_logOn) {
        _Log(wstring_format(L"%ls_ConnectLink : init connection ID=%ls from %ls to %ls:%u", _logPrefix, id,
                            params.localHost.empty() ? std::wstring(L"null") : params.localHost,
                            params.remoteHost, params.remotePort),
             2);
    }
    ErrInfo result = _engine->ConnectToJsonServerFrom(
        connection, params.localHost.empty() ? nullptr : params.localHost.c_str(), 0,
        params.remoteHost.c_str(), params.remotePort, id, params.secure);
    if (!result.IsOk()) {
        return result;
    }
    if (!connection) {
        return err.StrError(L"Internal error: link is null, but no error provided");
    }
    if (_pipeManager) {
        if (!params.sendPipeName.empty()) {
            connection->SetSendBinPipe(*_pipeManager, params.sendPipeName);
        }
        if (!params.recvPipeName.empty()) {
            connection->SetRecvBinPipe(*_pipeManager, params.recvPipeName);
        }
        // SetBinPipesEnabled reaches only the connections that exist when it is called, so a new
        // one gets the remembered switches here.
        connection->SetBinPipesEnabled(_sendPipeEnabled, _recvPipeEnabled);
    }
    return err;
}

// Works in three steps: decide under the State lock what is due, close the connections given up,
// then start new attempts. The last two run without the State lock, since they call into
// connections and the engine.
void JsonDoubleTcpClient::_BackgroundPass()
{
    if (!_setUp.load()) {
        return;
    }
    {
        ClientLock setup(_setupMutex, L"BackgroundPass", kLockThresholdMs);
        Connections retired;
        bool start[2] = {false, false};
        {
            ClientLock state(_stateMutex, L"BackgroundPass", kLockThresholdMs);
            // Checked again because a cleanup may have finished while this pass was waiting for
            // the Setup lock.
            if (!_setUp.load()) {
                return;
            }
            // Restarted under the lock in which CleanupConnections clears _setUp and cancels the
            // timer, so a pass cannot bring the timer back after a cancel.
            _timer.StartTimer(_passPeriodMs);
            const uint64_t now = hrt::GetClock();
            for (size_t i = 0; i < _links.size(); ++i) {
                _CheckAndReconnectLink(_links[i], now, start[i]);
                // The record keeps its reference during the close, so that _ConnectHandler can
                // tell a late connect of this connection from one of a new attempt.
                retired[i] = _links[i].retiring;
            }
        }
        if (retired[0] || retired[1]) {
            for (const auto& connection : retired) {
                if (connection) {
                    // Closing comes before the starts below, so a connection that was given up is
                    // gone before its link opens another under the same id.
                    connection->Disconnect();
                }
            }
            // Closed: they report nothing more.
            ClientLock state(_stateMutex, L"BackgroundPass", kLockThresholdMs);
            for (JsonTcpLinkData& link : _links) {
                link.retiring.reset();
            }
        }
        for (size_t i = 0; i < _links.size(); ++i) {
            if (start[i]) {
                // A failure is logged by the error itself; the pass retries.
                _ConnectLink(i);
            }
        }
    }
    _filter->IdleCycle();
}

// Moves a due link one step on: an attempt that ran out becomes a pause, and a pause that ran out
// becomes a new attempt. With a connect wait of 5000 ms and a retry wait of 1000 ms, an unanswered
// attempt begun at 0 is given up by the first pass from 5000 on, and the next begins at least 1000
// ms after that pass.
void JsonDoubleTcpClient::_CheckAndReconnectLink(JsonTcpLinkData& link, uint64_t now, bool& start)
{
    start = false;
    if (link.deadline == 0 || now < link.deadline) {
        return;
    }
    if (link.connection) {
        // Only parked here: the caller holds the State lock, and Disconnect must wait until it is
        // released.
        link.retiring = std::move(link.connection);
        link.connection.reset();
    }
    if (link.connecting) {
        // The attempt did not complete in time, or failed to start.
        link.connecting = false;
        link.deadline = now + _Ticks(_retryWaitMs);
    } else {
        _BeginAttempt(link, now);
        start = true;
    }
}

void JsonDoubleTcpClient::_ConnectHandler(const std::shared_ptr<IJsonTcpConnect>& connect)
{
    if (!connect) {
        return;
    }
    const std::wstring id = connect->GetId();
    const int index = _FindLink(id);
    bool changed = false;
    if (index >= 0) {
        ClientLock state(_stateMutex, L"_ConnectHandler", kLockThresholdMs);
        JsonTcpLinkData& link = _links[static_cast<size_t>(index)];
        // Only the link's own attempt counts: a connection being closed may still report its connect.
        const bool ours =
            link.connection == connect || (!link.connection && link.starting && link.retiring != connect);
        // A deadline of 0 means that the connect has been recorded already, so a repeated report
        // raises no second event.
        if (_setUp.load() && link.deadline != 0 && ours) {
            // The connect may arrive before _ConnectLink has stored the connection, so it is
            // stored here too. _ConnectLink then finds connecting false and leaves the record
            // alone.
            link.connection = connect;
            link.deadline = 0;
            link.connecting = false;
            changed = true;
        }
    }
    if (_logOn) {
        _Log(wstring_format(L"%ls_ConnectHandler TCP callback : connected ID=%ls", _logPrefix, id), 2);
    }
    if (changed) {
        _Raise(JsonMsgChanEvent::LinkStateChanged);
    }
}

void JsonDoubleTcpClient::_DisconnectHandler(const std::shared_ptr<IJsonTcpConnect>& connect,
                                             const std::wstring* error)
{
    if (!connect) {
        return;
    }
    const std::wstring id = connect->GetId();
    const int index = _FindLink(id);
    std::shared_ptr<IJsonTcpConnect> dropped;
    bool changed = false;
    bool bothDown = false;
    {
        ClientLock state(_stateMutex, L"_DisconnectHandler", kLockThresholdMs);
        if (index >= 0) {
            JsonTcpLinkData& link = _links[static_cast<size_t>(index)];
            // Only the loss of an established link counts. When an attempt fails this way, its
            // deadline stays as it is and the background pass deals with it.
            if (_setUp.load() && link.deadline == 0 && link.connection == connect) {
                link.deadline = hrt::GetClock() + _Ticks(_retryWaitMs);
                // Moved to a variable outside the lock's scope, so that the record's reference is
                // not released under the State lock.
                dropped = std::move(link.connection);
                link.connection.reset();
                link.connecting = false;
                changed = true;
            }
        }
        bothDown = _setUp.load() && _links[0].deadline != 0 && _links[1].deadline != 0;
    }
    if (_logOn) {
        _Log(wstring_format(L"%ls_DisconnectHandler TCP callback : disconnected ID=%ls%ls", _logPrefix, id,
                            error != nullptr ? L" : " + *error : std::wstring()),
             2);
    }
    if (changed) {
        _Raise(JsonMsgChanEvent::LinkStateChanged);
    }
    if (bothDown) {
        // While one link is up, it may still bring second copies of messages that came over the
        // other, so the known ids are dropped only when both are down.
        _filter->ClearAll();
    }
}

std::wstring JsonDoubleTcpClient::_LoginHandler()
{
    // Every connection carries its link id from creation.
    if (_logOn && _log) {
        _log->LogRecord(_logPrefix + L"invalid call to Login handler; must not be invoked");
    }
    return {};
}

// Takes messages from both links into one queue. The id check and the insertion share the Queue
// lock, so the same message arriving on both links at once cannot be queued twice.
void JsonDoubleTcpClient::_MessageHandler(const std::shared_ptr<JsonMsg>& msg)
{
    if (!msg) {
        return;
    }
    bool queued = false;
    bool overflowBegins = false;
    {
        ClientLock queue(_queueMutex, L"_MessageHandler", kLockThresholdMs);
        if (!_filter->CheckMessageId(msg->GetMsgId())) {
            if (_queue.size() < _maxQueued) {
                _queue.push_back(msg);
                _overflowing = false;
            } else {
                // A full queue keeps the old messages and drops the new one: with a limit of 100,
                // message 101 is counted here and lost.
                _dropped.fetch_add(1);
                overflowBegins = !_overflowing;
                _overflowing = true;
            }
        }
        // Looks at the whole queue, not at this message, so a duplicate or a dropped message also
        // raises the event while unread ones remain. Events therefore do not match messages one to
        // one, and a reader should call GetMessage until it returns null.
        queued = !_queue.empty();
    }
    if (overflowBegins) {
        _Log(wstring_format(
                 L"%lsReceived-message queue is full (%zu messages): new messages are dropped until "
                 L"it is read",
                 _logPrefix, _maxQueued),
             0);
    }
    if (queued) {
        _Raise(JsonMsgChanEvent::MessageQueued);
    }
}

// Posts the message on each connected link, not just on the first that accepts it, and returns
// true if at least one did. True means accepted for sending, not delivered.
bool JsonDoubleTcpClient::SendMessage(const JsonMsg& msg)
{
    Connections up;
    {
        ClientLock state(_stateMutex, L"SendMessage", kLockThresholdMs);
        if (!_setUp.load()) {
            return false;
        }
        for (size_t i = 0; i < _links.size(); ++i) {
            if (_links[i].deadline == 0) {
                up[i] = _links[i].connection;
            }
        }
    }
    bool posted = false;
    for (const auto& connection : up) {
        if (connection && connection->Post(msg).IsOk()) {
            posted = true;
        }
    }
    return posted;
}

// Returns null when the queue is empty. It does not look at _setUp, so it also works after a
// cleanup.
std::shared_ptr<JsonMsg> JsonDoubleTcpClient::GetMessage()
{
    ClientLock queue(_queueMutex, L"GetMessage", kLockThresholdMs);
    if (_queue.empty()) {
        return nullptr;
    }
    std::shared_ptr<JsonMsg> msg = std::move(_queue.front());
    _queue.pop_front();
    return msg;
}

// One link named in the mask is enough: mask 3 gives true with only link 1 up, and mask 0 gives
// false.
bool JsonDoubleTcpClient::IsConnected(uint32_t mask)
{
    ClientLock state(_stateMutex, L"IsConnected", kLockThresholdMs);
    if (!_setUp.load()) {
        return false;
    }
    return ((mask & 1u) != 0 && _links[0].deadline == 0) || ((mask & 2u) != 0 && _links[1].deadline == 0);
}

// Gives 0 to 3, for example 2 when only link 1 is up. Without the _setUp check, a client that is
// not set up would give 3, because its deadlines are 0.
uint32_t JsonDoubleTcpClient::ConnectionsState()
{
    ClientLock state(_stateMutex, L"ConnectionsState", kLockThresholdMs);
    if (!_setUp.load()) {
        return 0;
    }
    return (_links[0].deadline == 0 ? 1u : 0u) | (_links[1].deadline == 0 ? 2u : 0u);
}

// Reaches the connections held at the time of the call, including one still connecting; the
// settings are not stored in this object.
void JsonDoubleTcpClient::SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings)
{
    for (const auto& connection : _CurrentConnections()) {
        if (connection) {
            connection->SetKeepAliveSettings(settings);
        }
    }
}

// The first link that holds a connection answers, link 0 before link 1; with neither, the result
// is a default-constructed value.
JsonTcpKeepAliveSettings JsonDoubleTcpClient::GetKeepAliveSettings()
{
    for (const auto& connection : _CurrentConnections()) {
        if (connection) {
            return connection->GetKeepAliveSettings();
        }
    }
    return {};
}

void JsonDoubleTcpClient::SetBinPipesEnabled(bool send, bool receive)
{
    // The Setup lock also covers the making of a connection, so an attempt running at the same
    // time either reads the new switches or has its connection in the record before the loop
    // below.
    ClientLock setup(_setupMutex, L"SetBinPipesEnabled", kLockThresholdMs);
    _sendPipeEnabled = send;
    _recvPipeEnabled = receive;
    for (const auto& connection : _CurrentConnections()) {
        if (connection) {
            connection->SetBinPipesEnabled(send, receive);
        }
    }
}

std::shared_ptr<IJsonDoubleTcpClient> CreateJsonDoubleTcpClient(INetManager& reactor,
                                                                const JsonDoubleTcpClientCrParams& params)
{
    return std::make_shared<JsonDoubleTcpClient>(reactor, params);
}

}  // namespace Network
