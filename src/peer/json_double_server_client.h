#pragma once

#include "common/err_info.h"
#include "messaging/json_double_tcp_client.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_connect.h"
#include "net/net_manager_interfaces.h"
#include "net/packet_pipe.h"
#include "peer/redundancy_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Redundancy {

struct JsonDoubleServerClientCrParams
{
    // Names the two servers' links (name + ".srvr.A", name + ".srvr.B"), the lock and the log stream.
    std::wstring name;
    Network::JsonTcpKeepAliveSettings keepAlive;
    Network::IJsonMsgFactory* msgFactory = nullptr;  // not owned; must outlive the client
    // The server an event came from, the event, and that server's two link bits (bit 0 link 0, bit 1
    // link 1). Runs on the links' threads with no lock of the client held; it may call GetMessage,
    // IsConnected and ConnectionsState, never set up, switch, clean up or release the client.
    std::function<void(RedundancyRole, Network::JsonMsgChanEvent, uint32_t)> eventHandler;
    std::shared_ptr<Network::PacketPipeManager> pipeManager;
    // Makes each server's two-link client; empty: Network::CreateJsonDoubleTcpClient. A seam for tests.
    std::function<std::shared_ptr<Network::IJsonDoubleTcpClient>(Network::INetManager&,
                                                                 const Network::JsonDoubleTcpClientCrParams&)>
        linkCreator;
};

// The links of both servers: two per server.
struct JsonDoubleServerClientParams
{
    Network::JsonDoubleTcpClientParams serverA;
    Network::JsonDoubleTcpClientParams serverB;
};

// Keeps the service's links to its servers A and B: two links per server, each server switched on and
// off on its own, messages sent and received by role. Received copies that a server's two links both
// deliver arrive once. Every operation may be called from any thread but the event handler's.
class IJsonDoubleServerClient
{
public:
    virtual ~IJsonDoubleServerClient() = default;

    // Stores the parameters of both servers; a server takes them when it is next switched on.
    virtual ErrInfo SetupConnections(const JsonDoubleServerClientParams& params) = 0;
    // Switches a server's links on or off: true when the switch changed. Switching a server to the state
    // it is in, or an unknown role, gives false; so does a failed set-up, which is logged.
    virtual bool ControlLinkToServer(RedundancyRole role, bool on) = 0;
    // Only for a server that is switched on; reconnected links start with the creation settings again.
    virtual void SetKeepAliveSettings(RedundancyRole role,
                                      const Network::JsonTcpKeepAliveSettings& settings) = 0;
    // Zero settings for a server that is off.
    virtual Network::JsonTcpKeepAliveSettings GetKeepAliveSettings(RedundancyRole role) const = 0;
    // Applies whether or not the server is switched on.
    virtual void SetServerBinPipesEnabled(RedundancyRole role, bool send, bool receive) = 0;
    // Switches both servers off.
    virtual void CleanupConnections() = 0;
    // False for a server that is off.
    virtual bool SendMessage(const Network::JsonMsg& msg, RedundancyRole role) = 0;
    // The server's next message; empty for a server that is off or when none waits.
    virtual std::shared_ptr<Network::JsonMsg> GetMessage(RedundancyRole role) = 0;
    // Bits 0 and 1 select A's links 0 and 1, bits 2 and 3 B's. True only when the mask selects links of
    // both servers and each server has a selected link up: a mask of one server's links gives false.
    virtual bool IsConnected(uint32_t mask) = 0;
    // A's two link bits in bits 0 and 1, B's in bits 2 and 3, whatever the switches.
    virtual uint32_t ConnectionsState() = 0;
};

std::shared_ptr<IJsonDoubleServerClient>
CreateJsonDoubleServerClient(Network::INetManager& reactor, const JsonDoubleServerClientCrParams& params);

}  // namespace Redundancy
