// src/messaging/json_message_xchange.h
#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_connect.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Network {

// What an engine is set up with. Any handler may be empty; the engine keeps its own copies.
struct JsonMessageXchangeInfo
{
    using ConnectHandler = std::function<void(const std::shared_ptr<IJsonTcpConnect>&, uint64_t index)>;
    // Returns the peer id to give the connection; empty keeps it without one.
    using LoginHandler = std::function<std::wstring(const std::shared_ptr<IJsonTcpConnect>&,
                                                    const std::shared_ptr<JsonMsg>&, uint64_t index)>;
    using MessageHandler =
        std::function<void(const std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<JsonMsg>&)>;
    // The text is null for a close and the error's short text for a failure; valid during the call only.
    using DisconnectHandler =
        std::function<void(const std::shared_ptr<IJsonTcpConnect>&, const std::wstring*)>;

    IJsonMsgFactory* msgFactory = nullptr;  // not owned; may be null
    // An accepted or outgoing connection has begun.
    ConnectHandler connectHandler;
    // Messages of a connection without a peer id.
    LoginHandler loginHandler;
    MessageHandler messageHandler;
    DisconnectHandler disconnectHandler;
    JsonTcpKeepAliveSettings keepAlive;
    // Time from the end of one keep-alive pass to the start of the next.
    uint32_t idlePeriodMs = 1000;
};

// Sits between a JSON TCP manager and the component that talks JSON over TCP: owns the manager, opens a
// listener or outgoing connections, runs the manager's keep-alive pass, gives accepted connections a
// peer id through the login handler and turns the manager's notifications into the four handlers.
// Handlers run on the thread the manager reports on (the reactor's, or the one of the keep-alive pass).
class IJsonMessageXchange
{
public:
    virtual ~IJsonMessageXchange() = default;

    virtual uint64_t GetIndex() const = 0;
    virtual std::wstring GetId() const = 0;
    // Must come first; creates and starts the manager.
    virtual ErrInfo Init(INetManager& reactor, const JsonMessageXchangeInfo& info) = 0;
    // Opens the one listener; once it is open, later calls succeed without doing anything.
    virtual ErrInfo StartJsonServer(const wchar_t* address, uint32_t port, bool secure) = 0;
    virtual ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& out, const wchar_t* address,
                                        uint32_t port, const std::wstring& id, bool secure) = 0;
    // Success means the connection exists and its connect is under way; the end comes through the
    // connect or disconnect handler. local may be null (no bind).
    virtual ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& out, const wchar_t* local,
                                            uint32_t localPort, const wchar_t* remote, uint32_t remotePort,
                                            const std::wstring& id, bool secure) = 0;
    // Stops the keep-alive pass, the listener and the manager; a later Init starts over.
    virtual void Stop() = 0;
    // One keep-alive pass now.
    virtual void IdleBackground() = 0;
    // The address the listener is bound to; unset when not listening.
    virtual SockAddr GetListenAddr() const = 0;
};

// Makes the manager an engine owns; an empty one means JsonTcpFactory::CreateJsonTcpManager.
using JsonTcpManagerCreator =
    std::function<std::shared_ptr<IJsonTcpManager>(const ComponentInfo&, uint64_t index, INetManager&)>;

std::unique_ptr<IJsonMessageXchange> CreateJsonMessageXchange(const wchar_t* name, uint64_t index,
                                                              JsonTcpManagerCreator creator = {});

}  // namespace Network
