// src/messaging/json_double_tcp_client.h
#pragma once

#include "common/err_info.h"
#include "messaging/json_message_filter.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_connect.h"
#include "net/net_manager_interfaces.h"
#include "net/packet_pipe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Network {

// What the owner of a two-link client is told.
enum class JsonMsgChanEvent : uint32_t
{
    // A link came up or went down, or the links were cleaned up while one was up.
    LinkStateChanged = 1,
    // A message was handled and the received-message queue is not empty.
    MessageQueued = 2,
};

struct JsonDoubleTcpClientCrParams
{
    // Names the links, the locks and the log stream.
    std::wstring name;
    // Every connection of the client starts with these.
    JsonTcpKeepAliveSettings keepAlive;
    IJsonMsgFactory* msgFactory = nullptr;  // not owned; may be null
    // Called on the reactor and timer threads with no lock of the client held (CleanupConnections aside,
    // which raises it holding its set-up lock). It may call GetMessage, IsConnected and ConnectionsState;
    // it must not set up or clean up the client.
    std::function<void(JsonMsgChanEvent)> eventCallback;
    // Registry of the pipes named in the link parameters; may be empty.
    std::shared_ptr<PacketPipeManager> pipeManager;

    // How long a connect may take, the wait before the next attempt, and the period of the pass that
    // watches both.
    uint32_t connectWaitMs = 500;
    uint32_t retryWaitMs = 2500;
    uint32_t passPeriodMs = 250;
    // The duplicate filter: how long and how many message ids it remembers, and its clock (empty: the
    // monotonic clock).
    uint32_t filterLifetimeMs = 1000;
    uint32_t filterHistoryLength = 10;
    JsonMessageFilterClock filterClock;
    // Received messages beyond this are dropped until the owner reads the queue down.
    size_t maxQueuedMessages = 10000;
};

struct JsonDoubleTcpClientParams
{
    JsonTcpConnectParams link0;
    JsonTcpConnectParams link1;
};

// Keeps two JSON TCP links to the two addresses of one server. Every message sent goes out on both
// links; every message the server sends on both arrives once, through a duplicate filter and a queue.
// Links that go down come back by themselves. All operations may be called from any thread.
class IJsonDoubleTcpClient
{
public:
    virtual ~IJsonDoubleTcpClient() = default;

    // Starts (or restarts) both links; fails only when the client has no exchange engine. Links that
    // can not connect yet are retried in the background.
    virtual ErrInfo SetupConnections(const JsonDoubleTcpClientParams& params) = 0;
    // Ends both links; the received messages stay readable.
    virtual void CleanupConnections() = 0;
    // Applies to the current connections only; reconnected links start with the creation settings.
    virtual void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) = 0;
    // Link 0's connection's settings, else link 1's, else zeros.
    virtual JsonTcpKeepAliveSettings GetKeepAliveSettings() = 0;
    virtual void SetBinPipesEnabled(bool send, bool receive) = 0;
    // True when at least one connected link took the message.
    virtual bool SendMessage(const JsonMsg& msg) = 0;
    // The oldest queued message, or null.
    virtual std::shared_ptr<JsonMsg> GetMessage() = 0;
    // Bit 0 selects link 0, bit 1 link 1: true when the client is set up and a selected link is up.
    virtual bool IsConnected(uint32_t mask) = 0;
    // Bit 0 for link 0 up, bit 1 for link 1 up; 0 while not set up.
    virtual uint32_t ConnectionsState() = 0;
    // Received messages dropped because the queue was full.
    virtual uint64_t GetDroppedMessageCount() const = 0;
};

std::shared_ptr<IJsonDoubleTcpClient> CreateJsonDoubleTcpClient(INetManager& reactor,
                                                                const JsonDoubleTcpClientCrParams& params);

}  // namespace Network
