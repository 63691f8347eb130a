/*
 * Keeps the links to servers A and B, the driver state and the RTP transceiver in step. Link
 * threads post tasks through a relay to the brain thread, where messages and link changes are
 * worked into a copy of the state, which then replaces the held one and goes to the storage. The
 * storage's change notification, not the message handler, is what reconfigures the stream. The
 * audio cycle touches just the current transceiver, which is swapped out and waited for before it
 * is torn down. Init has to come before Start, and messages that arrive while the driver is not
 * started are dropped.
 */
#include "engine/velorum_driver_impl.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "config/abonent_service_events.h"
#include "config/driver_addresses.h"
#include "config/driver_config.h"
#include "core/service_brain.h"
#include "engine/messages/rtp_input_stream_events.h"
#include "engine/messages/service_setup_message.h"
#include "messaging/json_msg_builtin.h"
#include "net/interface_listing.h"
#include "net/packet_pipe.h"
#include "peer/pipe_ids.h"
#include "rtp/rtp_io.h"
#include "rtpio/rtp_io_factory.h"
#include "runtime/build_constants.h"
#include "storage/operation_info.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace quillon {

namespace {

using Velorum::Core::ClientConnectionState;
using Role = Redundancy::RedundancyRole;
namespace Peer = Network::Velorum::Core;

// Both timeouts go into the keep-alive settings of the link client, so they hold for the links to
// A and to B alike.
constexpr uint32_t kInMsgTimeoutMs = 10000;
constexpr uint32_t kOutMsgTimeoutMs = 1000;
constexpr int32_t kLoginProtocolVersion = 5;
constexpr int32_t kLoginRtpSyncProtocolVersion = 1;

// Null both for a missing state and for a state whose specific part belongs to another driver
// kind, so callers need one test for the two cases.
const VelorumSpecificState* VelorumPart(const DriverState* state)
{
    return state ? std::get_if<VelorumSpecificState>(&state->Specific) : nullptr;
}

VelorumSpecificState* VelorumPart(DriverState* state)
{
    return state ? std::get_if<VelorumSpecificState>(&state->Specific) : nullptr;
}

// A link is Connected while its bit is set; otherwise NotConfigured without a server address.
ClientConnectionState LinkState(unsigned links, unsigned bit, const std::wstring& serverAddress)
{
    // With links = 2, bit 0 is clear and bit 1 is set: link 1 is Connected, and link 0 is
    // Disconnected or NotConfigured depending on its address.
    if (links & (1u << bit)) {
        return ClientConnectionState::Connected;
    }
    return serverAddress.empty() ? ClientConnectionState::NotConfigured : ClientConnectionState::Disconnected;
}

// True on the rise alone: Disconnected to Connected counts, Connected to Connected does not, so a
// repeated report causes no second login.
bool CameUp(ClientConnectionState before, ClientConnectionState now)
{
    return before != ClientConnectionState::Connected && now == ClientConnectionState::Connected;
}

std::wstring ShortState(ClientConnectionState state)
{
    // Three characters are enough to tell the states apart in the one-line state record.
    return Velorum::Core::ClientConnectionStateToStr(state).substr(0, 3);
}

Role OtherRole(Role role)
{
    return role == Role::A ? Role::B : Role::A;
}

}  // namespace

VelorumDriverImpl::VelorumDriverImpl(Core::IServiceBrain& brain, Network::INetManager& netManager)
    : VelorumDriverImpl(brain, netManager, [&brain, &netManager] {
          // The maker holds both references for as long as the driver can reconfigure its stream,
          // so the brain and the net manager must outlive it.
          return Network::RtpIoFactory::CreateRtpStretchTransceiver(brain.GetMetrics(), netManager,
                                                                    std::wstring());
      })
{}

// The initialisers of the log members read _name and _debugLog, so the class must declare those
// two first. Whether logging is enabled for this name is asked once, here; a later change of that
// setting is not noticed by this object.
VelorumDriverImpl::VelorumDriverImpl(Core::IServiceBrain& brain, Network::INetManager& netManager,
                                     RtpIoMaker makeRtpIo)
    : _brain(brain), _netManager(netManager),
      _name(Velorum::Core::ServiceTypeToStr(Velorum::Core::ServiceType::Velorum) + L"Driver"),
      _debugLog(Environment()->DebugLog()), _logPrefix(_name + L": "),
      _isLogEnabled(_debugLog && _debugLog->IsLogEnabled(_name)), _makeRtpIo(std::move(makeRtpIo))
{
    _log(L"Created", 1);
}

VelorumDriverImpl::~VelorumDriverImpl()
{
    // A host lookup may still be running. Clearing its brain pointer under its mutex either comes
    // before its callback, which then returns, or waits until the callback has finished posting
    // its task.
    if (_hostLookup) {
        std::lock_guard lock(_hostLookup->mutex);
        _hostLookup->brain = nullptr;
    }
    _unsubscribeStorage();
    // Stop unsubscribes too; by now the subscription list is empty, so that part does nothing the
    // second time.
    Stop();
    _handlers.clear();
    // The links go before the relay's body can be asked for again: no link thread runs after this.
    _linkClient.reset();
}

void VelorumDriverImpl::_log(const std::wstring& text, int level) const
{
    // The per-name switch is not tested here. Callers that build a costly text test _isLogEnabled
    // themselves before the call.
    if (_debugLog) {
        _debugLog->LogRecord(_logPrefix + text, level);
    }
}

const wchar_t* VelorumDriverImpl::_roleStatus(Role role) const
{
    // Without a state no server is known as active, and both roles read as standby.
    const VelorumSpecificState* part = VelorumPart(_state.get());
    return part && part->ActiveServer == role ? L"active" : L"standby";
}

// The order matters: the state must exist before _reconnectTcpLinks resets its link fields, and
// the link client must exist before it can be connected. _started is not touched, so messages are
// taken from the links but not handled until Start.
ErrInfo VelorumDriverImpl::Init(const VelorumDriverInfo& settings)
{
    _settings = settings;
    // Answers found for the names of the former settings are forgotten, so the names are looked up
    // anew when the stream needs them.
    _hosts.reset();
    _log(L"Setup", 1);
    {
        std::lock_guard lock(_rtpMutex);
        _rtpEnabled = true;
    }
    _stopped = false;
    _initMsgHandlers();
    _initDriverState();
    _createTcpLinks();
    _reconnectTcpLinks();
    _subscribeStorage();
    return ErrInfo();
}

ErrInfo VelorumDriverImpl::Start()
{
    // Directly after Init this branch is skipped, because Init has already made the handlers,
    // links and subscriptions. It runs after a Stop, which removed the handlers and subscriptions
    // but kept the link client itself.
    if (_stopped) {
        // A stopped driver runs again: what Stop tore down comes back.
        _stopped = false;
        _initMsgHandlers();
        _subscribeStorage();
        _reconnectTcpLinks();
    }
    {
        std::lock_guard lock(_rtpMutex);
        _rtpEnabled = true;
    }
    _started = true;
    // Read after the reconnect on purpose: that call replaces _state, and a pointer taken earlier
    // would lead into the former value.
    const VelorumSpecificState* part = VelorumPart(_state.get());
    if (!IsRtpRunning() && part && part->RtpFormat.IsValidAudioFormat()) {
        // The held state may already describe a stream, in which case it is set up here instead of
        // at the next state change. If host names still have to be looked up, _rtpSettings gives
        // nothing and _hostsAnswered sets the stream up later.
        if (const auto settings = _rtpSettings(); settings && part->GetClientRtpParams(*settings)) {
            _reconfigureRtp(*part);
        }
    }
    return ErrInfo();
}

// Can be called repeatedly: a second call finds no transceiver, no subscriptions and no handlers.
// The state and the link client are kept for a later Start.
ErrInfo VelorumDriverImpl::Stop()
{
    _log(L"Deinit", 1);
    {
        std::lock_guard lock(_rtpMutex);
        // Cleared under the same mutex _reconfigureRtp holds: one that is under way finishes first
        // and its stream is released here, and a later one stops at its check of this flag.
        _rtpEnabled = false;
        _releaseRtpIo(_swapRtpIo(nullptr));
    }
    _disconnectTcpLinks();
    _unsubscribeStorage();
    _handlers.clear();
    _started = false;
    _stopped = true;
    return ErrInfo();
}

// Either block may be null. The result tells whether the output was handed to a started stream for
// filling; a call that just sends returns false even though the audio went out, and so does one
// that finds no transceiver or a stopped one.
bool VelorumDriverImpl::Process(const media::AudioBufferPtr& input, const media::AudioBufferPtr& output)
{
    bool filled = false;
    _withRtpIo([&](Network::IRtpIo& io) {
        if (!io.IsStarted()) {
            return;
        }
        if (input) {
            io.SendAudio(*input);
        }
        if (output) {
            io.RecvAudio(*output);
            filled = true;
        }
    });
    return filled;
}

void VelorumDriverImpl::CollectStatistics(std::wostringstream& out)
{
    _withRtpIo([&](Network::IRtpIo& io) {
        if (io.IsStarted()) {
            io.CollectStatistics(out);
        }
    });
}

bool VelorumDriverImpl::IsRtpRunning() const
{
    bool running = false;
    _withRtpIo([&](Network::IRtpIo& io) { running = io.IsStarted(); });
    return running;
}

// Installs the given transceiver and returns the former one, which from then on belongs to the
// caller alone as far as the audio cycle is concerned. If none was installed, the result is null
// and there is nothing to wait for.
std::shared_ptr<Network::IRtpIo> VelorumDriverImpl::_swapRtpIo(std::shared_ptr<Network::IRtpIo> io)
{
    {
        // The lock covers the exchange and not the wait below, so it is held for a moment only.
        std::lock_guard lock(_rtpIoLock);
        _rtpIo.swap(io);
    }
    // A cycle that read the old pointer before the swap is done with it once the count falls to 0; a
    // later one can only have read the new pointer. The cycle holds no reference, so the old transceiver
    // is torn down here and not on the audio thread.
    while (io && _rtpUsers.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    return io;
}

// Takes a transceiver the audio cycle cannot reach: one already swapped out, or one that failed to
// start and was never installed. The handler is removed first, so that stopping the stream does
// not raise input events for it.
void VelorumDriverImpl::_releaseRtpIo(std::shared_ptr<Network::IRtpIo> io)
{
    if (!io) {
        return;
    }
    io->SetRtpInputEventHandler(nullptr);
    io->Stop();
    io->Deinit();
}

// Always ends in one of two ways: a newly started transceiver is installed, or none is. The mutex
// keeps this and Stop from working on the transceiver at the same time.
void VelorumDriverImpl::_reconfigureRtp(const VelorumSpecificState& part)
{
    std::lock_guard lock(_rtpMutex);
    // Counted on entry, so a call that ends without a stream adds to the number as well.
    _rtpReconfigurations.fetch_add(1);
    const std::optional<VelorumDriverInfo> settings = _rtpSettings();
    std::optional<Velorum::Core::ClientRtpParams> params;
    if (settings) {
        params = part.GetClientRtpParams(*settings);
    }
    // The running stream goes first: the new one binds the same local ports and registers metrics under
    // the same labels. Meanwhile the cycle finds no transceiver and moves no audio.
    _releaseRtpIo(_swapRtpIo(nullptr));
    // Reached without parameters when host names are still unanswered or when the state describes
    // no stream to the active server. After a Stop the flag alone ends the call.
    if (!params || !_rtpEnabled) {
        if (_isLogEnabled) {
            _log(L"RTP stopped: no stream with the active server", 2);
        }
        return;
    }
    // Over TCP the audio travels through named packet pipes. The names must be formed exactly as
    // in _connectTcpLinks, or the stream and the links would not meet: one receive pipe serves
    // both servers, while the send pipe is that of the active server.
    if (params->useTcp) {
        Network::PacketPipeManager* pipes = _brain.GetPacketPipeManager().get();
        if (params->receiveEnabled) {
            params->receiveTransport.Init(pipes,
                                          Network::GetClientRecvPipeId(VelorumDriverTcpAudioPipePrefix));
        }
        if (params->sendEnabled) {
            params->sendTransport.Init(
                pipes, Network::GetClientSendPipeId(VelorumDriverTcpAudioPipePrefix, part.ActiveServer));
        }
    }
    std::shared_ptr<Network::IRtpIo> io = _makeRtpIo ? _makeRtpIo() : nullptr;
    // Without a transceiver the driver stays silent; the old stream is already gone.
    if (!io) {
        return;
    }
    // The handler may run on a receive thread after the body is gone: it holds no reference to it.
    io->SetRtpInputEventHandler([brain = &_brain,
                                 driverId = _settings.DriverId](Network::RtpInputEvent event) {
        // The event carries the driver id and a flag that is true for StreamOk and false for any
        // other input event.
        brain->FireAsyncEvent(std::make_shared<Sync::RtpInputStreamStateChangedEvent>(
            Sync::RtpInputStreamStateChangedEventData{event == Network::RtpInputEvent::StreamOk, driverId}));
    });
    // A failed Init fails the Start with the same error: it is logged once. The next reconfiguration
    // tries again.
    ErrInfo result = io->Init(*params);
    if (result.IsOk()) {
        result = io->Start();
    }
    if (!result.IsOk()) {
        _log(result.GetErrorStr(), 0);
        result.Silent();
        // This transceiver was never installed, so no audio cycle can be using it and it is
        // released without a swap.
        _releaseRtpIo(std::move(io));
        return;
    }
    if (_isLogEnabled) {
        _log(L"RTP started: " + params->GetTransportDescriptionString(), 2);
    }
    // Installed last, so the audio cycle never meets a transceiver that is still being
    // initialised. The returned pointer can be ignored: the slot was emptied above under the same
    // mutex.
    _swapRtpIo(std::move(io));
}

// Returns a copy of the settings with host names replaced by addresses, or nothing while a name
// waits for its answer. _settings itself keeps the names, because the links and later lookups need
// them.
std::optional<VelorumDriverInfo> VelorumDriverImpl::_rtpSettings()
{
    VelorumDriverInfo resolved = _settings;
    std::wstring* const addresses[] = {&resolved.SelfIpAddr1,    &resolved.SelfIpAddr2,
                                       &resolved.ServerIpAddrA1, &resolved.ServerIpAddrA2,
                                       &resolved.ServerIpAddrB1, &resolved.ServerIpAddrB2};
    std::vector<std::wstring> texts;
    for (const std::wstring* address : addresses) {
        texts.push_back(*address);
    }
    // With plain or empty addresses alone there is nothing to resolve, and no lookup table is
    // needed.
    if (Network::HostNamesOf(texts).empty()) {
        return resolved;
    }
    // A name the resolver could not answer for now is asked again: the network may be up by now.
    const bool unanswered = std::any_of(texts.begin(), texts.end(), [&](const std::wstring& text) {
        in_addr address{};
        std::wstring why;
        return Network::JudgeHost(text, _hosts ? &*_hosts : nullptr, address, why) ==
               Network::HostResolution::NotNow;
    });
    if (unanswered) {
        // The lookup works in the background; the caller goes on without a stream, and
        // _hostsAnswered reconfigures it when the answers arrive.
        _lookUpHosts();
        return std::nullopt;
    }
    for (std::wstring* text : addresses) {
        std::wstring why;
        // The table is dereferenced without a test. This relies on JudgeHost having answered
        // NotNow above for a name when there was no table, so that the method has already
        // returned.
        if (text->empty() ||
            Network::ReplaceNameByAddress(*text, &*_hosts, why) == Network::HostResolution::Resolved) {
            continue;
        }
        // One that gives no address is left out, as an empty one is.
        _log(L"RTP leaves out " + why, 0);
        text->clear();
    }
    return resolved;
}

// Starts at most one lookup at a time. A non-null brain pointer in the lookup object marks it as
// under way; _hostsAnswered and the destructor clear it.
void VelorumDriverImpl::_lookUpHosts()
{
    if (_hostLookup) {
        std::lock_guard lock(_hostLookup->mutex);
        if (_hostLookup->brain != nullptr) {
            return;  // under way
        }
    }
    std::vector<std::wstring> texts;
    for (const DriverAddress& address : DriverAddresses(_settings)) {
        texts.push_back(address.text);
    }
    auto lookup = std::make_shared<HostLookup>();
    lookup->brain = &_brain;
    _hostLookup = lookup;
    if (_isLogEnabled) {
        _log(L"RTP waits for its host names to be looked up", 2);
    }
    // The callback owns the lookup object but holds the body weakly, so a slow resolver does not
    // keep a released driver alive. The mutex is held while the task is posted, which keeps the
    // destructor from finishing in between.
    Network::LookUpHostsAsync(texts, [lookup, body = weak_from_this()](Network::HostLookupTable hosts) {
        std::lock_guard lock(lookup->mutex);
        if (lookup->brain == nullptr) {
            return;
        }
        lookup->brain->DoVoidFuncAsync([lookup, body, hosts = std::move(hosts)]() mutable {
            // Checked again on arrival, since the body may have gone after the task was posted.
            // Answers of a lookup other than the one the body holds now are dropped.
            if (auto impl = body.lock(); impl && impl->_hostLookup == lookup) {
                impl->_hostsAnswered(std::move(hosts));
            }
        });
    });
}

void VelorumDriverImpl::_hostsAnswered(Network::HostLookupTable hosts)
{
    {
        std::lock_guard lock(_hostLookup->mutex);
        // Must come before the reconfiguration below, which may itself ask for a new lookup and
        // would otherwise be turned away as one already under way.
        _hostLookup->brain = nullptr;  // no longer under way
    }
    // Stored even when some answers are missing, and before _reconfigureRtp, because _rtpSettings
    // reads its addresses from this table.
    _hosts = std::move(hosts);
    // A name still without an answer is asked again at the next change of the stream, not at once.
    const bool answered = std::none_of(_hosts->begin(), _hosts->end(), [](const auto& entry) {
        return entry.second.resolution == Network::HostResolution::NotNow;
    });
    const VelorumSpecificState* part = VelorumPart(_state.get());
    // Before Start nothing is configured here; Start looks at the state itself and finds the table
    // filled.
    if (answered && _started && part && part->RtpFormat.IsValidAudioFormat()) {
        _reconfigureRtp(*part);
    }
}

// Callers edit the result freely and hand it to _setNewState. They get a clone because the held
// value is also given to the storage and must not change under its readers. The fresh state made
// when none is held is returned without being kept.
std::shared_ptr<DriverStateValue> VelorumDriverImpl::GetVelorumStatePtr() const
{
    if (_state) {
        return _state->Clone();
    }
    DriverState fresh;
    fresh.DriverId = _settings.DriverId;
    fresh.Type = Velorum::Core::ServiceType::Velorum;
    VelorumSpecificState part;
    part.RtpFormat = _settings.Format;
    part.RtpA = {};
    part.RtpB = {};
    fresh.Specific = std::move(part);
    return DriverStateValue::CreateNewValue(fresh);
}

void VelorumDriverImpl::_initMsgHandlers()
{
    _handlers.clear();
    // Turns a member function into an entry of the table that is searched by message name. The
    // entries hold a plain this pointer, so the table must be cleared before the body goes, as
    // Stop and the destructor do.
    auto bind = [this](void (VelorumDriverImpl::*method)(Role, const Network::JsonMsg&)) {
        return [this, method](Role role, const std::shared_ptr<Network::JsonMsg>& msg) {
            (this->*method)(role, *msg);
        };
    };
    _handlers[std::wstring(Peer::JsonMsgServerMode::NameString)] =
        bind(&VelorumDriverImpl::_handleServerMode);
    _handlers[std::wstring(Peer::JsonMsgBasicConnect::NameString)] = bind(&VelorumDriverImpl::_handleConnect);
    _handlers[std::wstring(Peer::JsonMsgBasicSetup::NameString)] = bind(&VelorumDriverImpl::_handleSetup);
    _handlers[std::wstring(Network::JsonMsgGetMetrics::NameString)] =
        bind(&VelorumDriverImpl::_handleGetMetrics);
    _handlers[std::wstring(Network::Quillon::JsonMsgMediaServiceSetup::NameString)] =
        bind(&VelorumDriverImpl::_handleServiceSetup);
}

void VelorumDriverImpl::_initDriverState()
{
    // If a state is already held, its copy is written again, so a second Init does not lose what
    // the server had sent.
    _setNewState(GetVelorumStatePtr(), L"initialize.state.data");
}

void VelorumDriverImpl::_subscribeStorage()
{
    // The callbacks hold a plain this pointer. The ids are kept so that Stop and the destructor
    // can take both subscriptions back while the body still exists.
    Storage::IKeyStorage& storage = *_brain.GetKeyStorage();
    _subscriptions.push_back(storage.SubscribeValueChangedByType(
        DriverConfigTypeId,
        [this](const std::vector<Storage::NotifyStruct>& items) { _onDriverConfigChanged(items); }));
    _subscriptions.push_back(storage.SubscribeValueChangedByType(
        DriverStateTypeId,
        [this](const std::vector<Storage::NotifyStruct>& items) { _onDriverStateChanged(items); }));
}

void VelorumDriverImpl::_unsubscribeStorage()
{
    for (uint64_t id : _subscriptions) {
        _brain.GetKeyStorage()->UnsubscribeValueChanged(id);
    }
    _subscriptions.clear();
}

void VelorumDriverImpl::_createTcpLinks()
{
    // The relay is made here and not in the constructor, because weak_from_this gives an empty
    // pointer until a shared_ptr owns the object. Later calls keep the same relay.
    if (!_relay) {
        _relay = std::make_shared<LinkRelay>();
        _relay->brain = &_brain;
        _relay->body = weak_from_this();
    }
    Redundancy::JsonDoubleServerClientCrParams params;
    params.name = L"quillon";
    params.keepAlive.inMsgTimeoutMs = kInMsgTimeoutMs;
    params.keepAlive.outMsgTimeoutMs = kOutMsgTimeoutMs;
    params.msgFactory = &Network::Quillon::_quillonJsonMsgFactory;
    params.pipeManager = _brain.GetPacketPipeManager();
    // Runs on link threads, so it captures the relay and not the body; the relay leads to the body
    // through a weak pointer.
    params.eventHandler = [relay = _relay](Role role, Network::JsonMsgChanEvent event, uint32_t value) {
        _onLinkEvent(relay, role, event, value);
    };
    if (_isLogEnabled) {
        _log(L"Create quillon TCP links: in.msg.timeout = " + std::to_wstring(kInMsgTimeoutMs) +
                 L", out.msg.timeout = " + std::to_wstring(kOutMsgTimeoutMs),
             1);
    }
    _linkClient = Redundancy::CreateJsonDoubleServerClient(_netManager, params);
}

void VelorumDriverImpl::_connectTcpLinks()
{
    if (!_linkClient) {
        return;
    }
    // These names tie the audio inside the links to the stream set up in _reconfigureRtp, which
    // forms them in the same way.
    const std::wstring sendA = Network::GetClientSendPipeId(VelorumDriverTcpAudioPipePrefix, Role::A);
    const std::wstring sendB = Network::GetClientSendPipeId(VelorumDriverTcpAudioPipePrefix, Role::B);
    const std::wstring recv = Network::GetClientRecvPipeId(VelorumDriverTcpAudioPipePrefix);
    auto link = [&](const std::wstring& local, const std::wstring& server, uint16_t port, bool secure,
                    const std::wstring& sendPipe) {
        Network::JsonTcpConnectParams params;
        params.localHost = local;
        params.remoteHost = server;
        params.remotePort = port;
        params.secure = secure;
        params.sendPipeName = sendPipe;
        params.recvPipeName = recv;
        return params;
    };
    const VelorumDriverInfo& s = _settings;
    Redundancy::JsonDoubleServerClientParams params;
    // Each server gets two links with the same port and pipes: link 0 leaves from the first own
    // address and link 1 from the second.
    params.serverA.link0 = link(s.SelfIpAddr1, s.ServerIpAddrA1, s.ServerTcpPortA, s.ServerSecureTcpA, sendA);
    params.serverA.link1 = link(s.SelfIpAddr2, s.ServerIpAddrA2, s.ServerTcpPortA, s.ServerSecureTcpA, sendA);
    params.serverB.link0 = link(s.SelfIpAddr1, s.ServerIpAddrB1, s.ServerTcpPortB, s.ServerSecureTcpB, sendB);
    params.serverB.link1 = link(s.SelfIpAddr2, s.ServerIpAddrB2, s.ServerTcpPortB, s.ServerSecureTcpB, sendB);
    // One address is enough: with ServerIpAddrA1 set and ServerIpAddrA2 empty, server A is
    // enabled.
    const bool enabledA = !s.ServerIpAddrA1.empty() || !s.ServerIpAddrA2.empty();
    const bool enabledB = !s.ServerIpAddrB1.empty() || !s.ServerIpAddrB2.empty();

    if (_isLogEnabled && _debugLog && _debugLog->GetLogLevel() > 1) {
        const struct
        {
            const wchar_t* name;
            bool enabled;
            const Network::JsonTcpConnectParams& params;
        } rows[] = {{L"A0", enabledA, params.serverA.link0},
                    {L"A1", enabledA, params.serverA.link1},
                    {L"B0", enabledB, params.serverB.link0},
                    {L"B1", enabledB, params.serverB.link1}};
        for (const auto& row : rows) {
            _debugLog->LogRecord(_logPrefix + L"Setup quillon TCP link " + row.name + L": " +
                                 (row.enabled ? L"enabled" : L"disabled") + L"; " + row.params.localHost +
                                 L" -> " + row.params.remoteHost + L":" +
                                 std::to_wstring(row.params.remotePort));
        }
    }
    _linkClient->SetupConnections(params).Silent();
    // Both servers are set explicitly, so one whose addresses were removed from the configuration
    // is switched off here. This follows SetupConnections, so an enabled link starts with the new
    // parameters.
    _linkClient->ControlLinkToServer(Role::A, enabledA);
    _linkClient->ControlLinkToServer(Role::B, enabledB);
}

void VelorumDriverImpl::_disconnectTcpLinks()
{
    if (!_linkClient) {
        return;
    }
    if (_isLogEnabled) {
        _log(L"Disable quillon TCP links", 2);
    }
    // The servers are switched off before their connections are cleaned up. The client object
    // remains, so _connectTcpLinks can use it again.
    _linkClient->ControlLinkToServer(Role::A, false);
    _linkClient->ControlLinkToServer(Role::B, false);
    if (_isLogEnabled) {
        _log(L"Cleanup quillon TCP links", 2);
    }
    _linkClient->CleanupConnections();
}

// Applies the configuration as it now stands in the storage, both at start and after a change. If
// the driver's entry is gone, the links are taken down and nothing is set up again.
void VelorumDriverImpl::_reconnectTcpLinks()
{
    const auto config = DriverConfigValue::Cast(_brain.GetKeyStorage()->GetAnyTypeValue(_settings.DriverId));
    if (!config) {
        _disconnectTcpLinks();
        return;
    }
    // An entry of another driver kind leaves the current settings as they are.
    if (const auto* stored = config->GetIf<VelorumDriverInfo>()) {
        _settings = *stored;
    }
    if (!_state) {
        _initDriverState();
    }
    auto state = GetVelorumStatePtr();
    if (VelorumSpecificState* part = VelorumPart(state.get())) {
        auto configured = [](const std::wstring& address) {
            return address.empty() ? ClientConnectionState::NotConfigured
                                   : ClientConnectionState::Disconnected;
        };
        // New links start out down. If a field still said Connected, _handleTcpConnChanged would
        // see no rise when the link comes up and would send no login.
        part->ConnectionStateA0 = configured(_settings.ServerIpAddrA1);
        part->ConnectionStateA1 = configured(_settings.ServerIpAddrA2);
        part->ConnectionStateB0 = configured(_settings.ServerIpAddrB1);
        part->ConnectionStateB1 = configured(_settings.ServerIpAddrB2);
    }
    // The reset state is stored before connecting, so that the first link events are compared with
    // it.
    _setNewState(state, L"reset.conn.state.data");
    _connectTcpLinks();
}

void VelorumDriverImpl::_onLinkEvent(const std::shared_ptr<LinkRelay>& relay, Role role,
                                     Network::JsonMsgChanEvent event, uint32_t value)
{
    // The role serves as an index into the relay's flags further on, so other values end here.
    if (role != Role::A && role != Role::B) {
        return;
    }
    // A link thread: hand the work to the brain thread and return at once.
    if (event == Network::JsonMsgChanEvent::LinkStateChanged) {
        // The weak pointer is locked on the brain thread and not here, so a link thread never
        // becomes the last owner that destroys the driver.
        relay->brain->DoVoidFuncAsync([body = relay->body, role, value] {
            if (auto impl = body.lock()) {
                impl->_handleTcpConnChanged(role, value);
            }
        });
    } else if (event == Network::JsonMsgChanEvent::MessageQueued) {
        _queueDrain(relay, role);
    }
}

void VelorumDriverImpl::_queueDrain(const std::shared_ptr<LinkRelay>& relay, Role role)
{
    const size_t index = static_cast<size_t>(role);
    // The exchange returns the former value: if it was already true, a drain is waiting and will
    // find this message too. A hundred messages arriving before the brain thread gets to them cost
    // one task.
    if (relay->drainQueued[index].exchange(true)) {
        return;
    }
    relay->brain->DoVoidFuncAsync([relay, role, index] {
        // Cleared before the queue is read. A message that arrives during the drain then queues
        // another one; clearing the flag afterwards could leave that message lying until the next
        // event.
        relay->drainQueued[index] = false;
        if (auto impl = relay->body.lock()) {
            impl->_drainMessages(role);
        }
    });
}

void VelorumDriverImpl::_drainMessages(Role role)
{
    // A bounded batch: a flooding server must not keep the brain thread from its other work (Stop).
    constexpr int kBatch = 64;
    for (int taken = 0; _linkClient; ++taken) {
        // With 70 messages waiting, the first task handles 64 and queues another, which handles
        // the remaining 6 and ends on the null message. Other brain work gets its turn between the
        // two.
        if (taken == kBatch) {
            _queueDrain(_relay, role);
            return;
        }
        std::shared_ptr<Network::JsonMsg> msg = _linkClient->GetMessage(role);
        if (!msg) {
            return;
        }
        _handleMessage(role, msg);
    }
}

void VelorumDriverImpl::_handleMessage(Role role, const std::shared_ptr<Network::JsonMsg>& msg)
{
    // The message has already been taken from the queue, so it is lost and not kept for a later
    // Start.
    if (!_started) {
        return;
    }
    const std::wstring name(msg->GetName());
    if (_isLogEnabled) {
        _log(L"<-- recv msg \"" + name + L"\" from server " + Redundancy::RedundancyRole2Str(role) + L" (" +
                 _roleStatus(role) + L"): " + msg->ToString(),
             4);
    }
    const auto found = _handlers.find(name);
    // A name without a table entry is ignored silently.
    if (found != _handlers.end() && found->second) {
        found->second(role, msg);
    }
}

bool VelorumDriverImpl::_isFromActive(const VelorumSpecificState& part, Role role,
                                      const Network::JsonMsg& msg) const
{
    // Setups, metrics requests and service setups count from the active server alone. Mode and
    // connect messages are not checked here, because they are what moves the active role.
    if (role == part.ActiveServer) {
        return true;
    }
    if (_isLogEnabled) {
        _log(L"-!!- msg \"" + std::wstring(msg.GetName()) + L"\" from server " +
                 Redundancy::RedundancyRole2Str(role) + L" (standby): ignored (handling for active only)",
             4);
    }
    return false;
}

void VelorumDriverImpl::_handleServerMode(Role role, const Network::JsonMsg& msg)
{
    const auto* mode = dynamic_cast<const Peer::JsonMsgServerMode*>(&msg);
    if (!mode) {
        return;
    }
    // The message names a server and its mode, whichever link brought it. Active for B makes B the
    // active one; any other mode for B makes it A.
    const Role active =
        mode->mode == Redundancy::ServicesControl::Active ? mode->role : OtherRole(mode->role);
    (void)role;
    const VelorumSpecificState* part = VelorumPart(_state.get());
    // A repeated announcement of the known active server writes no state and so triggers no
    // notification.
    if (!part || part->ActiveServer != active) {
        _changeActiveServer(active, L"server.modechange.msg");
    }
}

void VelorumDriverImpl::_handleConnect(Role role, const Network::JsonMsg& msg)
{
    const auto* connect = dynamic_cast<const Peer::JsonMsgBasicConnect*>(&msg);
    const VelorumSpecificState* part = VelorumPart(_state.get());
    if (!connect || !part) {
        return;
    }
    if (role != part->ActiveServer) {
        // A connect message from the standby means that this server now leads. The call replaces
        // _state, so part must not be read after it; _handleServerMsgConnect fetches the state
        // anew.
        _changeActiveServer(role, L"connect.msg.srvr.stby");
    }
    _handleServerMsgConnect(*connect);
}

void VelorumDriverImpl::_handleSetup(Role role, const Network::JsonMsg& msg)
{
    const auto* setup = dynamic_cast<const Peer::JsonMsgBasicSetup*>(&msg);
    auto state = GetVelorumStatePtr();
    VelorumSpecificState* part = VelorumPart(state.get());
    if (!setup || !part || !_isFromActive(*part, role, msg)) {
        return;
    }
    // The changes were made in a copy. If none of the fields differed, the copy is dropped and the
    // storage hears nothing.
    if (_handleServerMsgSetup(*part, *setup)) {
        _setNewState(state, L"setup.msg.handling ");
    }
}

void VelorumDriverImpl::_handleGetMetrics(Role role, const Network::JsonMsg& msg)
{
    auto state = GetVelorumStatePtr();
    const VelorumSpecificState* part = VelorumPart(state.get());
    if (!part || !_isFromActive(*part, role, msg)) {
        return;
    }
    Network::JsonMsgMetrics reply;
    reply.SetClientTime(Network::JsonMsgMetrics::GetMksSinceTheEpoche());
    reply.GetFamilies() = _brain.GetMetrics().Collect();
    // _isFromActive has passed, so the active server is also the one that asked.
    _sendMessage(part->ActiveServer, &reply);
}

void VelorumDriverImpl::_handleServiceSetup(Role role, const Network::JsonMsg& msg)
{
    const auto* setup = dynamic_cast<const Network::Quillon::JsonMsgMediaServiceSetup*>(&msg);
    auto state = GetVelorumStatePtr();
    const VelorumSpecificState* part = VelorumPart(state.get());
    // The setup has to name this driver; one meant for another device is ignored.
    if (!setup || !part || !_isFromActive(*part, role, msg) || setup->DeviceId != _settings.DriverId) {
        return;
    }
    Storage::IKeyStorage& storage = *_brain.GetKeyStorage();
    const auto config = DriverConfigValue::Cast(storage.GetAnyTypeValue(setup->DeviceId));
    // The nested id names the paired service driver. Without one there is nobody to hand the
    // subscribers to.
    if (!config || config->NestedId.empty()) {
        return;
    }
    std::vector<AbonentSetup> abonents = setup->Abonents;
    // A paired driver serves one subscriber per channel: setups beyond its channels have nowhere to go.
    if (const auto paired = DriverConfigValue::Cast(storage.GetAnyTypeValue(config->NestedId))) {
        if (const auto format = paired->GetAudioFormatPtr()) {
            // With 3 setups and a 2-channel format the first two are kept and the third is
            // dropped. If the paired driver or its format cannot be found, the list goes on uncut.
            const size_t channels = format->GetNumberOfChannels();
            if (abonents.size() > channels) {
                _log(L"service-setup: " + std::to_wstring(abonents.size()) + L" setups for " +
                         std::to_wstring(channels) + L" channels of " + config->NestedId +
                         L", the rest dropped",
                     1);
                abonents.resize(channels);
            }
        }
    }
    _brain.FireAsyncEvent(
        std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(config->NestedId, std::move(abonents)));
}

// Merges what the message carries into the given state and returns whether anything counted as
// changed. Fields the message leaves out keep their values.
bool VelorumDriverImpl::_handleServerMsgSetup(VelorumSpecificState& part, const Peer::JsonMsgBasicSetup& msg)
{
    bool changed = false;
    // A rate of 0 counts as not given.
    if (msg.samplingRate != 0 && msg.samplingRate != part.RtpFormat.GetSampleFrequency()) {
        part.RtpFormat.SetSampleFrequency(msg.samplingRate);
        changed = true;
    }
    if (msg.rtpAudioDataLength && *msg.rtpAudioDataLength != part.RtpAudioPacketDataLength) {
        part.RtpAudioPacketDataLength = *msg.rtpAudioDataLength;
        changed = true;
    }
    if (msg.rtpAudioCodecType && *msg.rtpAudioCodecType != part.RtpFormat.GetCodecType()) {
        part.RtpFormat.SetCodecType(*msg.rtpAudioCodecType);
        changed = true;
    }
    if (msg.rtpAudioCodecParams) {
        const auto& current = part.RtpFormat.GetCodecSpecificParameters();
        // The parameters are replaced either way, but equal ones do not count as a change.
        if (!current || !current->IsEqualTo(*msg.rtpAudioCodecParams)) {
            changed = true;
        }
        part.RtpFormat.SetCodecSpecificPars(msg.rtpAudioCodecParams->Clone());
    }
    // Scheme and resampler type alone decide: a profile that differs in other fields only is not
    // taken over.
    if (msg.rtpIoSyncProfile && (msg.rtpIoSyncProfile->Scheme != part.RtpIoSyncParams.Scheme ||
                                 msg.rtpIoSyncProfile->ResamplerType != part.RtpIoSyncParams.ResamplerType)) {
        part.RtpIoSyncParams = *msg.rtpIoSyncProfile;
        changed = true;
    }
    if (msg.rtpDelay && *msg.rtpDelay != part.RtpQueueParams.RecvDelay) {
        // The delay only grows; a smaller one still marks the settings as touched.
        part.RtpQueueParams.RecvDelay = std::max(part.RtpQueueParams.RecvDelay, *msg.rtpDelay);
        changed = true;
    }
    if (msg.rtpDelayMax && *msg.rtpDelayMax != part.RtpQueueParams.RecvDelayMax) {
        part.RtpQueueParams.RecvDelayMax = *msg.rtpDelayMax;
        changed = true;
    }
    if (msg.streamingProtocol && *msg.streamingProtocol != part.StreamingProtocol) {
        part.StreamingProtocol = *msg.streamingProtocol;
        changed = true;
    }
    return changed;
}

void VelorumDriverImpl::_handleServerMsgConnect(const Peer::JsonMsgBasicConnect& msg)
{
    const VelorumSpecificState* held = VelorumPart(_state.get());
    if (!held) {
        return;
    }
    const Velorum::Core::PeerRtpParams* heldPeer = held->GetPeerRtpParams();
    if (!heldPeer) {
        return;
    }
    // Same rate, same server and same port: the connection is the one already held, so the message
    // ends here and the running stream is not disturbed.
    if (msg.samplingRate == held->RtpFormat.GetSampleFrequency() && msg.redundRole == held->ActiveServer &&
        heldPeer->PeerRtpPort && static_cast<int32_t>(*heldPeer->PeerRtpPort) == msg.rtpPort) {
        return;
    }
    auto state = GetVelorumStatePtr();
    VelorumSpecificState* part = VelorumPart(state.get());
    if (!part) {
        return;
    }
    // Set before the peer is fetched and its addresses are chosen, since the choice between the A
    // and B addresses reads this field.
    part->ActiveServer = msg.redundRole;
    part->RtpFormat.SetSampleFrequency(msg.samplingRate);
    if (Velorum::Core::PeerRtpParams* peer = part->GetPeerRtpParams()) {
        peer->PeerRtpPort = static_cast<uint16_t>(msg.rtpPort);
        const bool onB = part->ActiveServer == Role::B;
        // The message supplies the port; the addresses come from the configuration.
        peer->PeerRtpIpAddr0 = onB ? _settings.ServerIpAddrB1 : _settings.ServerIpAddrA1;
        peer->PeerRtpIpAddr1 = onB ? _settings.ServerIpAddrB2 : _settings.ServerIpAddrA2;
    }
    // The result can be ignored, because the state is written in any case.
    _handleServerMsgSetup(*part, msg);
    _setNewState(state, L"connect.msg.handling ");
}

// The mask holds one bit per link of the given server. The new link states are compared with the
// held ones, which decides who gets a login and whether the servers are told.
void VelorumDriverImpl::_handleTcpConnChanged(Role role, unsigned links)
{
    if (role != Role::A && role != Role::B) {
        return;
    }
    auto state = GetVelorumStatePtr();
    VelorumSpecificState* part = VelorumPart(state.get());
    if (!part) {
        return;
    }
    if (role == Role::B) {
        part->ConnectionStateB0 = LinkState(links, 0, _settings.ServerIpAddrB1);
        part->ConnectionStateB1 = LinkState(links, 1, _settings.ServerIpAddrB2);
    } else {
        part->ConnectionStateA0 = LinkState(links, 0, _settings.ServerIpAddrA1);
        part->ConnectionStateA1 = LinkState(links, 1, _settings.ServerIpAddrA2);
    }
    part->SetOverallConnectionState();
    if (part->OverallConnState != ClientConnectionState::Connected) {
        // With the overall connection lost, the endpoints learnt from the servers no longer count;
        // the next connect message fills them in again.
        part->RtpA = {};
        part->RtpB = {};
    }
    bool cameUpA = false;
    bool cameUpB = false;
    // Has to be worked out before the state is replaced below, as the held state is the "before"
    // side of the comparison.
    if (const VelorumSpecificState* held = VelorumPart(_state.get())) {
        // Each link counts by itself: when the mask for A goes from 1 to 3, its second link rises
        // and a login is sent again although A was already connected.
        cameUpA = CameUp(held->ConnectionStateA, part->ConnectionStateA) ||
                  CameUp(held->ConnectionStateA0, part->ConnectionStateA0) ||
                  CameUp(held->ConnectionStateA1, part->ConnectionStateA1);
        cameUpB = CameUp(held->ConnectionStateB, part->ConnectionStateB) ||
                  CameUp(held->ConnectionStateB0, part->ConnectionStateB0) ||
                  CameUp(held->ConnectionStateB1, part->ConnectionStateB1);
    }
    // A copy for the messages below, because the value itself is shared with the storage once it
    // is set.
    const VelorumSpecificState newPart = *part;
    const bool changed = _compareAndSetNewState(state, L"tcp.link.state.change");
    if (cameUpA) {
        _buildSendMessageLogin(Role::A);
    }
    if (cameUpB) {
        _buildSendMessageLogin(Role::B);
    }
    // Both servers are told of each change, whichever one it concerned, and after the login where
    // one is due.
    if (changed) {
        _sendConnectionsStateMessageToServer(Role::A, newPart);
        _sendConnectionsStateMessageToServer(Role::B, newPart);
    }
}

void VelorumDriverImpl::_buildSendMessageLogin(Role role)
{
    Peer::JsonMsgBasicLogin login;
    login.peerType = Velorum::Core::DeviceType::QUILLON;
    login.peerId = _settings.DriverId;
    login.guid = _state ? _state->DriverId : std::wstring();
    Velorum::Core::VelDeviceCapabilities capabilities;
    capabilities.RtpOverTcp = true;
    capabilities.ServiceTypeOpt = _settings.NestedServiceType;
    login.capabilities = capabilities;
    login.deviceName = _brain.GetUserAtComputerName();
    login.rtpAddr = _settings.SelfIpAddr1;
    login.rtpAddr2 = _settings.SelfIpAddr2;
    login.rtpPort = _settings.SelfRtpPort;
    login.tcpAddrServerA = _settings.ServerIpAddrA1;
    login.tcpAddrServerA2 = _settings.ServerIpAddrA2;
    login.tcpPortServerA = _settings.ServerTcpPortA;
    login.tcpAddrServerB = _settings.ServerIpAddrB1;
    login.tcpAddrServerB2 = _settings.ServerIpAddrB2;
    login.tcpPortServerB = _settings.ServerTcpPortB;
    const unsigned channels = _settings.Format.GetNumberOfChannels();
    login.numChans = static_cast<int32_t>(channels);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case with every bit set.
    // Below that, 2 channels give binary 11, which is 3, and 0 channels give 0.
    login.chanMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    login.protocolVersion = kLoginProtocolVersion;
    login.rtpSyncProtocolVersion = kLoginRtpSyncProtocolVersion;
    login.buildVer = build::wrelease_string();
    login.buildDate = text::UTF8_UTF16(build::build_timestamp);
    // Left unset when no hardware address is found for the own address.
    if (const auto mac = Network::GetMacAddress(_settings.SelfIpAddr1)) {
        login.macAddr = mac->ToWString();
    }
    if (const auto mac = Network::GetMacAddress(_settings.SelfIpAddr2)) {
        login.macAddr2 = mac->ToWString();
    }
    _sendMessage(role, &login);
}

void VelorumDriverImpl::_sendConnectionsStateMessageToServer(Role role, const VelorumSpecificState& part)
{
    Peer::JsonMsgConnectState msg;
    // The message counts links from 1 and the state from 0, so A0 goes into stateA1 and A1 into
    // stateA2.
    msg.stateA1 = part.ConnectionStateA0;
    msg.stateA2 = part.ConnectionStateA1;
    msg.stateB1 = part.ConnectionStateB0;
    msg.stateB2 = part.ConnectionStateB1;
    _sendMessage(role, &msg);
}

// Returns false without a state or a link client; otherwise the result is the link client's own.
bool VelorumDriverImpl::_sendMessage(Role role, const Network::JsonMsg* msg)
{
    if (!msg || !VelorumPart(_state.get())) {
        return false;
    }
    const std::wstring where = std::wstring(L"\"") + std::wstring(msg->GetName()) + L"\" " +
                               (_linkClient ? L"to" : L"from") + L" server " +
                               Redundancy::RedundancyRole2Str(role) + L" (" + _roleStatus(role) + L"): ";
    if (!_linkClient) {
        if (_isLogEnabled) {
            _log(L"failed to send msg " + where + msg->ToString(), 4);
        }
        return false;
    }
    if (_isLogEnabled) {
        _log(L"--> send msg " + where + msg->ToString(), 4);
    }
    return _linkClient->SendMessage(*msg, role);
}

void VelorumDriverImpl::_changeActiveServer(Role role, const std::wstring& reason)
{
    if (!_state) {
        return;
    }
    // A new value is built instead of changing the held one, which the storage may share.
    // Everything except the active server is carried over.
    DriverState next;
    next.DriverId = _state->DriverId;
    next.Type = _state->Type;
    next.Active = _state->Active;
    next.Specific = _state->Specific;
    if (VelorumSpecificState* part = VelorumPart(&next)) {
        part->ActiveServer = role;
        _setNewState(DriverStateValue::CreateNewValue(next), reason);
    }
}

// The way by which a new state comes into force: it is held, logged and written to the storage,
// whose notification then reaches _onDriverStateChanged.
void VelorumDriverImpl::_setNewState(std::shared_ptr<DriverStateValue> state, const std::wstring& reason)
{
    if (!state) {
        return;
    }
    // Assigned before the storage write, so that a handler called from within that write already
    // reads the new state. The log record below reads it from here as well.
    _state = state;
    _logStateStruct(reason);
    _brain.GetKeyStorage()->SetAnyTypeValue(DriverState::GetStorageKey(_settings.DriverId), std::move(state),
                                            Storage::OperationInfo::CreateSystem(_name + L"::_setNewState"));
}

bool VelorumDriverImpl::_compareAndSetNewState(std::shared_ptr<DriverStateValue> state,
                                               const std::wstring& reason)
{
    // An equal state is neither held nor written, so no notification follows. Without a held state
    // the new one is always set.
    if (_state && state && _state->GetTypeId() == state->GetTypeId() &&
        static_cast<const DriverState&>(*_state) == static_cast<const DriverState&>(*state)) {
        return false;
    }
    _setNewState(std::move(state), reason);
    return true;
}

void VelorumDriverImpl::_logStateStruct(const std::wstring& reason) const
{
    if (!_isLogEnabled || !_state || !_debugLog || _debugLog->GetLogLevel() <= 3) {
        return;
    }
    const VelorumSpecificState* part = VelorumPart(_state.get());
    if (!part) {
        return;
    }
    auto endpoint = [](const Velorum::Core::PeerRtpParams& rtp) {
        // One port serves both addresses of a server; a missing port is written as 0.
        const std::wstring port = std::to_wstring(rtp.PeerRtpPort.value_or(0));
        return L"{" + rtp.PeerRtpIpAddr0.value_or(L"") + L":" + port + L"," +
               rtp.PeerRtpIpAddr1.value_or(L"") + L":" + port + L"}";
    };
    _debugLog->LogRecord(_logPrefix + reason + L": State=" + ShortState(part->OverallConnState) +
                         L"; ActServ=" + Redundancy::RedundancyRole2Str(part->ActiveServer) + L"; A=" +
                         ShortState(part->ConnectionStateA) + L"(" + ShortState(part->ConnectionStateA0) +
                         L"," + ShortState(part->ConnectionStateA1) + L"); B=" +
                         ShortState(part->ConnectionStateB) + L"(" + ShortState(part->ConnectionStateB0) +
                         L"," + ShortState(part->ConnectionStateB1) + L"); SR=" +
                         std::to_wstring(part->RtpFormat.GetSampleFrequency()) + L"; RTP.A=" +
                         endpoint(part->RtpA) + L"; RTP.B=" + endpoint(part->RtpB));
}

void VelorumDriverImpl::_onDriverConfigChanged(const std::vector<Storage::NotifyStruct>& items)
{
    for (const Storage::NotifyStruct& item : items) {
        if (item.key == _settings.DriverId) {
            // The item serves as a signal only: the configuration is read again from the storage.
            _reconnectTcpLinks();
        }
    }
}

void VelorumDriverImpl::_onDriverStateChanged(const std::vector<Storage::NotifyStruct>& items)
{
    const std::wstring key = DriverState::GetStorageKey(_settings.DriverId);
    for (const Storage::NotifyStruct& item : items) {
        if (item.key != key) {
            continue;
        }
        const auto next = DriverStateValue::Cast(item.newValue);
        const VelorumSpecificState* now = VelorumPart(next.get());
        // A removed state, or one of another kind, gives nothing to act on.
        if (!now) {
            continue;
        }
        const auto previous = DriverStateValue::Cast(item.oldValue);
        const VelorumSpecificState* before = VelorumPart(previous.get());
        // Without a previous link state the driver counts as not connected before.
        if ((!before || now->ShouldReconfigureRtp(*before)) && now->RtpFormat.IsValidAudioFormat()) {
            _reconfigureRtp(*now);
        }
        // Acts on the loss alone, when the overall state leaves Connected: the paired driver's
        // subscriber services, set up by the server, are reset.
        if (before && before->OverallConnState == ClientConnectionState::Connected &&
            now->OverallConnState != ClientConnectionState::Connected) {
            const auto config =
                DriverConfigValue::Cast(_brain.GetKeyStorage()->GetAnyTypeValue(_settings.DriverId));
            if (config && !config->NestedId.empty()) {
                _brain.FireAsyncEvent(
                    std::make_shared<Sync::QuillonResetAbonentServicesEvent>(config->NestedId));
            }
        }
    }
}

}  // namespace quillon
