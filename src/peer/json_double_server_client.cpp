/*
 * Runs two double TCP links, one to server A and one to server B, behind a single interface that
 * picks the link by role. SetupConnections only stores parameters; ControlLinkToServer then opens
 * or closes one link and flips its switch. Sending, receiving and keep-alive calls go through
 * _ActiveLink and do nothing useful while that switch is off. Link events travel the other way,
 * through _Relay to the caller's handler, and the destructor waits for running relays before the
 * links are released.
 */
#include "peer/json_double_server_client.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/lock_guard.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace Redundancy {

namespace {

constexpr uint32_t kLockThresholdMs = 5;

using DataMutex = DebugMutex<std::recursive_mutex>;
using DataLock = LockGuard<DataMutex>;

bool IsKnownRole(RedundancyRole role)
{
    return role == RedundancyRole::A || role == RedundancyRole::B;
}

// Any role but B gives 0, so a role that comes from a caller must pass IsKnownRole first, or an
// unknown one would act on server A.
size_t IndexOf(RedundancyRole role)
{
    return role == RedundancyRole::B ? 1 : 0;
}

}  // namespace

// The data lock serialises the set-up operations (parameters, switches, set-up and clean-up of the
// links). Sending, receiving, keep-alive and the state queries take no lock: the links never change
// after construction and the switches are atomic. That lets the event handler, which runs on a link's
// thread, read messages and states while a set-up operation holds the lock and waits for that very
// thread to finish closing a connection.
class JsonDoubleServerClient : public IJsonDoubleServerClient
{
public:
    JsonDoubleServerClient(Network::INetManager& reactor, const JsonDoubleServerClientCrParams& params);
    ~JsonDoubleServerClient() override;
    JsonDoubleServerClient(const JsonDoubleServerClient&) = delete;
    JsonDoubleServerClient& operator=(const JsonDoubleServerClient&) = delete;

    ErrInfo SetupConnections(const JsonDoubleServerClientParams& params) override;
    bool ControlLinkToServer(RedundancyRole role, bool on) override;
    void SetKeepAliveSettings(RedundancyRole role,
                              const Network::JsonTcpKeepAliveSettings& settings) override;
    Network::JsonTcpKeepAliveSettings GetKeepAliveSettings(RedundancyRole role) const override;
    void SetServerBinPipesEnabled(RedundancyRole role, bool send, bool receive) override;
    void CleanupConnections() override;
    bool SendMessage(const Network::JsonMsg& msg, RedundancyRole role) override;
    std::shared_ptr<Network::JsonMsg> GetMessage(RedundancyRole role) override;
    bool IsConnected(uint32_t mask) override;
    uint32_t ConnectionsState() override;

private:
    std::shared_ptr<Network::IJsonDoubleTcpClient> _CreateLink(Network::INetManager& reactor,
                                                               const JsonDoubleServerClientCrParams& params,
                                                               RedundancyRole role);
    void _Relay(RedundancyRole role, Network::JsonMsgChanEvent event) const;
    // The link of a server that is switched on; null otherwise.
    Network::IJsonDoubleTcpClient* _ActiveLink(RedundancyRole role) const;
    void _Log(std::wstring text, int level) const;

    // Recursive, so a thread that already holds it can enter another set-up operation without
    // blocking itself.
    mutable DataMutex _dataMutex;
    const std::wstring _name;
    // Members are initialised in order of declaration, and _CreateLink reads the names and the
    // pipe manager, so both must stay declared above _links.
    const std::wstring _linkNames[2];
    std::shared_ptr<IDebugLog> _log;
    const std::wstring _prefix;
    bool _logOn = false;
    // Data lock.
    JsonDoubleServerClientParams _params;
    // Index 0 is server A, 1 is server B. Written under the data lock, and set to true only after
    // the link's set-up succeeded; read without the lock.
    std::atomic<bool> _switchedOn[2]{false, false};
    std::atomic<bool> _closing{false};
    // Number of threads now inside _Relay. Mutable because _Relay is const.
    mutable std::atomic<int> _relaysRunning{0};
    const std::function<void(RedundancyRole, Network::JsonMsgChanEvent, uint32_t)> _eventHandler;
    const std::shared_ptr<Network::PacketPipeManager> _pipeManager;
    // Made last and released first, so that no relay runs once anything it reads is gone.
    const std::shared_ptr<Network::IJsonDoubleTcpClient> _links[2];
};

// Both links are created here but stay switched off, so messages are neither sent nor fetched
// until ControlLinkToServer turns one on.
JsonDoubleServerClient::JsonDoubleServerClient(Network::INetManager& reactor,
                                               const JsonDoubleServerClientCrParams& params)
    : _dataMutex(L"JsonDoubleServerClient-" + params.name + L"-Data-mutex"),
      _name(params.name), _linkNames{params.name + L".srvr.A", params.name + L".srvr.B"},
      _log(Environment()->DebugLog()), _prefix(L"JsonDoubleServerClient: " + params.name + L": "),
      _eventHandler(params.eventHandler),
      _pipeManager(params.pipeManager), _links{_CreateLink(reactor, params, RedundancyRole::A),
                                               _CreateLink(reactor, params, RedundancyRole::B)}
{
    // Detailed logging can be enabled for the class as a whole or for the one instance with this
    // name.
    _logOn = _log != nullptr && (_log->IsLogEnabled(L"JsonDoubleServerClient") ||
                                 _log->IsLogEnabled(L"JsonDoubleServerClient-" + _name));
    _Log(_prefix + L"Created", 1);
}

JsonDoubleServerClient::~JsonDoubleServerClient()
{
    CleanupConnections();
    // A link's background pass may still raise an event while the links are being released; it must
    // not reach a handler that reads the other link.
    _closing.store(true);
    // A relay counts itself before it tests _closing, so it either sees the flag and skips the
    // handler or is waited for here. The handler must therefore not release the last reference to
    // this client: the wait would include its own relay and never end.
    while (_relaysRunning.load() != 0) {
        std::this_thread::yield();
    }
    _Log(_prefix + L"Destroyed", 1);
}

std::shared_ptr<Network::IJsonDoubleTcpClient>
JsonDoubleServerClient::_CreateLink(Network::INetManager& reactor,
                                    const JsonDoubleServerClientCrParams& params, RedundancyRole role)
{
    Network::JsonDoubleTcpClientCrParams link;
    link.name = _linkNames[IndexOf(role)];
    link.keepAlive = params.keepAlive;
    link.msgFactory = params.msgFactory;
    link.pipeManager = _pipeManager;
    // The callback holds a plain pointer to this client, not a reference that keeps it alive; the
    // shutdown steps in the destructor depend on that.
    link.eventCallback = [this, role](Network::JsonMsgChanEvent event) { _Relay(role, event); };
    // A creator supplied by the caller replaces the standard factory. It may yield null, which is
    // why the other methods test the link before using it.
    return params.linkCreator ? params.linkCreator(reactor, link)
                              : Network::CreateJsonDoubleTcpClient(reactor, link);
}

// The handler gets the state of the link that raised the event, not the combined value of
// ConnectionsState. Without a handler the event is dropped.
void JsonDoubleServerClient::_Relay(RedundancyRole role, Network::JsonMsgChanEvent event) const
{
    _relaysRunning.fetch_add(1);
    const auto& link = _links[IndexOf(role)];
    if (!_closing.load() && _eventHandler && link) {
        _eventHandler(role, event, link->ConnectionsState());
    }
    _relaysRunning.fetch_sub(1);
}

void JsonDoubleServerClient::_Log(std::wstring text, int level) const
{
    if (_log) {
        _log->LogRecord(std::move(text), level);
    }
}

// Gives null for an unknown role as well as for a server that is off. The client keeps ownership,
// so the pointer must not outlive it.
Network::IJsonDoubleTcpClient* JsonDoubleServerClient::_ActiveLink(RedundancyRole role) const
{
    if (!IsKnownRole(role) || !_switchedOn[IndexOf(role)].load()) {
        return nullptr;
    }
    return _links[IndexOf(role)].get();
}

// Opens nothing. A link that is already on keeps its current connections; the new parameters take
// effect when it is next switched on.
ErrInfo JsonDoubleServerClient::SetupConnections(const JsonDoubleServerClientParams& params)
{
    DataLock lock(_dataMutex, L"SetupConnections", kLockThresholdMs);
    _params = params;
    if (_logOn) {
        _Log(_prefix + L"SetupConnections", 4);
    }
    return ErrInfo("SetupConnections", __FILE__, __LINE__);
}

// True only if this call changed the switch to the wanted state. Asking for the state it already
// has gives false, and so does a failed set-up, which leaves the switch off and allows another
// try.
bool JsonDoubleServerClient::ControlLinkToServer(RedundancyRole role, bool on)
{
    DataLock lock(_dataMutex, L"ControlLinkToServer", kLockThresholdMs);
    if (!IsKnownRole(role)) {
        return false;
    }
    const size_t index = IndexOf(role);
    const auto& link = _links[index];
    if (!link || _switchedOn[index].load() == on) {
        return false;
    }
    const wchar_t* server = role == RedundancyRole::A ? L"A-server" : L"B-server";
    if (on) {
        ErrInfo result = link->SetupConnections(index == 0 ? _params.serverA : _params.serverB);
        if (result.IsOk()) {
            _switchedOn[index].store(true);
            if (_logOn) {
                _Log(_prefix + L"ControlLinkToServer: Setup connection " + server + L" successful", 4);
            }
        } else {
            if (_log) {
                _log->LogRecord(_prefix + L"ControlLinkToServer: Setup connection " + server + L" failure: " +
                                result.GetErrorTextShort());
            }
            // Logged above with its context.
            result.Silent();
        }
    } else {
        // The link is closed while its switch is still on, so a handler called during the closing
        // can still fetch messages through GetMessage.
        link->CleanupConnections();
        _switchedOn[index].store(false);
        if (_logOn && role == RedundancyRole::A) {
            _Log(_prefix + L"ControlLinkToServer: Cleanup connection A-server", 4);
        }
    }
    return _switchedOn[index].load() == on;
}

// Closes both links, whatever their switches say. The stored parameters stay, so
// ControlLinkToServer can open the links again without another SetupConnections.
void JsonDoubleServerClient::CleanupConnections()
{
    DataLock lock(_dataMutex, L"CleanupConnections", kLockThresholdMs);
    if (_logOn) {
        _Log(_prefix + L"CleanupConnections", 4);
    }
    // Switched off before closing, unlike in ControlLinkToServer: from here on GetMessage gives
    // null and SendMessage false, even to a handler called during the closing.
    _switchedOn[0].store(false);
    _switchedOn[1].store(false);
    for (const auto& link : _links) {
        if (link) {
            link->CleanupConnections();
        }
    }
}

// Settings for a server that is off are dropped, not kept for later, so they must be set after the
// link is switched on.
void JsonDoubleServerClient::SetKeepAliveSettings(RedundancyRole role,
                                                  const Network::JsonTcpKeepAliveSettings& settings)
{
    if (auto* link = _ActiveLink(role)) {
        link->SetKeepAliveSettings(settings);
    }
}

// A server that is off yields default settings, which a caller cannot tell from real ones by the
// result alone.
Network::JsonTcpKeepAliveSettings JsonDoubleServerClient::GetKeepAliveSettings(RedundancyRole role) const
{
    auto* link = _ActiveLink(role);
    return link ? link->GetKeepAliveSettings() : Network::JsonTcpKeepAliveSettings{};
}

// Goes to the link even while its server is off, unlike the keep-alive settings, so the pipes can
// be chosen before connecting.
void JsonDoubleServerClient::SetServerBinPipesEnabled(RedundancyRole role, bool send, bool receive)
{
    if (!IsKnownRole(role)) {
        return;
    }
    if (const auto& link = _links[IndexOf(role)]) {
        link->SetBinPipesEnabled(send, receive);
    }
}

bool JsonDoubleServerClient::SendMessage(const Network::JsonMsg& msg, RedundancyRole role)
{
    auto* link = _ActiveLink(role);
    return link != nullptr && link->SendMessage(msg);
}

// Null may mean that the server is off or that the link returned no message.
std::shared_ptr<Network::JsonMsg> JsonDoubleServerClient::GetMessage(RedundancyRole role)
{
    auto* link = _ActiveLink(role);
    return link ? link->GetMessage() : nullptr;
}

// Bits 0 and 1 of the mask go to server A, bits 2 and 3 to server B, and both links must agree.
// Mask 5 asks each link with 1; mask 3 has no bits for B and gives false without asking.
bool JsonDoubleServerClient::IsConnected(uint32_t mask)
{
    const uint32_t maskA = mask & 3u;
    const uint32_t maskB = (mask >> 2) & 3u;
    if (maskA == 0 || maskB == 0 || !_links[0] || !_links[1]) {
        return false;
    }
    return _links[0]->IsConnected(maskA) && _links[1]->IsConnected(maskB);
}

// Packs both links in the layout IsConnected uses: A at 1 and B at 2 give 1 | (2 << 2) = 9. A null
// link counts as 0, and the switches play no part.
uint32_t JsonDoubleServerClient::ConnectionsState()
{
    const uint32_t a = _links[0] ? _links[0]->ConnectionsState() & 3u : 0;
    const uint32_t b = _links[1] ? _links[1]->ConnectionsState() & 3u : 0;
    return a | (b << 2);
}

std::shared_ptr<IJsonDoubleServerClient>
CreateJsonDoubleServerClient(Network::INetManager& reactor, const JsonDoubleServerClientCrParams& params)
{
    return std::make_shared<JsonDoubleServerClient>(reactor, params);
}

}  // namespace Redundancy
