#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "config/driver_state.h"
#include "media/buffers/audio_buffer.h"
#include "messaging/json_msg.h"
#include "net/host_lookup.h"
#include "peer/json_double_server_client.h"
#include "peer/peer_messages.h"
#include "peer/redundancy_types.h"
#include "storage/key_storage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

class IDebugLog;

namespace Core {
class IServiceBrain;
}
namespace Network {
class INetManager;
class IRtpIo;
}  // namespace Network

namespace quillon {

// The body of the server link driver. Every operation, message handler and storage notification runs on
// the brain thread: the link threads only queue their events there and never wait for it, so the held
// state has one user and stopping the links can never wait on a link thread that waits on the brain.
//
// The RTP stream with the active server runs on a transceiver that each reconfiguration builds anew off
// to the side and swaps in under a short lock; the audio cycle (Process) takes that lock only to read
// the pointer and never waits for socket work.
class VelorumDriverImpl : public std::enable_shared_from_this<VelorumDriverImpl>
{
public:
    using Role = Redundancy::RedundancyRole;
    using MsgHandler = std::function<void(Role, const std::shared_ptr<Network::JsonMsg>&)>;
    // Makes an unconfigured transceiver for one configuration of the stream.
    using RtpIoMaker = std::function<std::shared_ptr<Network::IRtpIo>()>;

    VelorumDriverImpl(Core::IServiceBrain& brain, Network::INetManager& netManager);
    // Tests give their own transceivers.
    VelorumDriverImpl(Core::IServiceBrain& brain, Network::INetManager& netManager, RtpIoMaker makeRtpIo);
    ~VelorumDriverImpl();
    VelorumDriverImpl(const VelorumDriverImpl&) = delete;
    VelorumDriverImpl& operator=(const VelorumDriverImpl&) = delete;

    ErrInfo Init(const VelorumDriverInfo& settings);
    ErrInfo Start();
    ErrInfo Stop();
    std::shared_ptr<DriverStateValue> GetVelorumStatePtr() const;

    // Audio cycle: sends the input and fills the output through the running transceiver; without one
    // nothing is sent or received. True when the output was filled.
    bool Process(const media::AudioBufferPtr& input, const media::AudioBufferPtr& output);
    void CollectStatistics(std::wostringstream& out);
    // How often the stream was configured anew (or stopped) since construction.
    uint64_t GetRtpReconfigurationCount() const { return _rtpReconfigurations.load(); }
    // Whether a configured transceiver runs.
    bool IsRtpRunning() const;

private:
    // What the link threads share with the brain thread: they queue jobs that find the body, if it
    // still lives, on the brain thread.
    struct LinkRelay
    {
        Core::IServiceBrain* brain = nullptr;
        std::weak_ptr<VelorumDriverImpl> body;
        // One queued drain per server at a time, however many messages arrive meanwhile.
        std::array<std::atomic<bool>, 2> drainQueued{};
    };

    void _initMsgHandlers();
    void _initDriverState();
    void _subscribeStorage();
    void _unsubscribeStorage();
    void _createTcpLinks();
    void _connectTcpLinks();
    void _reconnectTcpLinks();
    void _disconnectTcpLinks();
    static void _onLinkEvent(const std::shared_ptr<LinkRelay>& relay, Role role,
                             Network::JsonMsgChanEvent event, uint32_t value);
    static void _queueDrain(const std::shared_ptr<LinkRelay>& relay, Role role);
    void _drainMessages(Role role);
    void _handleMessage(Role role, const std::shared_ptr<Network::JsonMsg>& msg);
    void _handleTcpConnChanged(Role role, unsigned links);
    bool _sendMessage(Role role, const Network::JsonMsg* msg);
    void _buildSendMessageLogin(Role role);
    void _sendConnectionsStateMessageToServer(Role role, const VelorumSpecificState& part);
    bool _isFromActive(const VelorumSpecificState& part, Role role, const Network::JsonMsg& msg) const;
    void _handleServerMode(Role role, const Network::JsonMsg& msg);
    void _handleConnect(Role role, const Network::JsonMsg& msg);
    void _handleSetup(Role role, const Network::JsonMsg& msg);
    void _handleGetMetrics(Role role, const Network::JsonMsg& msg);
    void _handleServiceSetup(Role role, const Network::JsonMsg& msg);
    bool _handleServerMsgSetup(VelorumSpecificState& part,
                               const Network::Velorum::Core::JsonMsgBasicSetup& msg);
    void _handleServerMsgConnect(const Network::Velorum::Core::JsonMsgBasicConnect& msg);
    void _changeActiveServer(Role role, const std::wstring& reason);
    void _setNewState(std::shared_ptr<DriverStateValue> state, const std::wstring& reason);
    bool _compareAndSetNewState(std::shared_ptr<DriverStateValue> state, const std::wstring& reason);
    void _logStateStruct(const std::wstring& reason) const;
    void _onDriverConfigChanged(const std::vector<Storage::NotifyStruct>& items);
    void _onDriverStateChanged(const std::vector<Storage::NotifyStruct>& items);
    // Brain thread: rebuilds the RTP stream from the state, or stops it when the state gives none.
    void _reconfigureRtp(const VelorumSpecificState& part);
    // The settings the stream is built from: every host name replaced by the address it gave, so that
    // nothing is looked up on the brain thread. None while a name is not answered: its lookup is under way
    // (begun here when it is not), and the stream is built once it is answered.
    std::optional<VelorumDriverInfo> _rtpSettings();
    void _lookUpHosts();
    void _hostsAnswered(Network::HostLookupTable hosts);
    // Puts the transceiver in place and returns the previous one once no cycle uses it any more.
    std::shared_ptr<Network::IRtpIo> _swapRtpIo(std::shared_ptr<Network::IRtpIo> io);
    // Runs use on the transceiver in place, if any, counted as a user so that no swap frees it meanwhile.
    template <typename F> void _withRtpIo(F&& use) const
    {
        _rtpUsers.fetch_add(1);
        Network::IRtpIo* io = nullptr;
        {
            std::lock_guard lock(_rtpIoLock);
            io = _rtpIo.get();
        }
        if (io) {
            use(*io);
        }
        _rtpUsers.fetch_sub(1, std::memory_order_release);
    }
    void _releaseRtpIo(std::shared_ptr<Network::IRtpIo> io);
    const wchar_t* _roleStatus(Role role) const;
    void _log(const std::wstring& text, int level) const;

    Core::IServiceBrain& _brain;
    Network::INetManager& _netManager;
    std::wstring _name;
    std::shared_ptr<IDebugLog> _debugLog;
    std::wstring _logPrefix;
    bool _isLogEnabled = false;
    std::shared_ptr<Redundancy::IJsonDoubleServerClient> _linkClient;
    std::shared_ptr<LinkRelay> _relay;
    VelorumDriverInfo _settings;
    std::shared_ptr<const DriverStateValue> _state;
    std::vector<uint64_t> _subscriptions;
    std::unordered_map<std::wstring, MsgHandler> _handlers;
    bool _started = false;
    // Stop tore down the links and subscriptions; a later Start brings them back.
    bool _stopped = false;

    RtpIoMaker _makeRtpIo;
    // Held for a whole reconfiguration; the cycle never takes it.
    std::mutex _rtpMutex;
    // Held only to read or swap the pointer.
    mutable std::mutex _rtpIoLock;
    std::shared_ptr<Network::IRtpIo> _rtpIo;
    // Cycles between reading the pointer and their last use of the transceiver.
    mutable std::atomic<int> _rtpUsers{0};
    // Cleared by Stop: no reconfiguration builds a transceiver until the next Start.
    bool _rtpEnabled = true;
    std::atomic<uint64_t> _rtpReconfigurations{0};

    // The answers for the settings' host names (brain thread), and the way back to the brain thread of a
    // lookup under way: null once this body has gone.
    struct HostLookup
    {
        std::mutex mutex;
        Core::IServiceBrain* brain = nullptr;
    };
    std::optional<Network::HostLookupTable> _hosts;
    std::shared_ptr<HostLookup> _hostLookup;
};

}  // namespace quillon
