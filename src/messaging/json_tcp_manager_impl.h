// src/messaging/json_tcp_manager_impl.h
// Internal to the JSON TCP manager and its connections.
#pragma once

#include "common/debug_log.h"
#include "common/threads/lock_guard.h"
#include "messaging/json_tcp_connect_impl.h"
#include "messaging/json_tcp_manager.h"
#include "net/itcp_listen_sock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Network {

// Declares the manager's locks and the state they guard: settings, listener, live connections and
// recently removed ones each have their own mutex, so slow work on one does not hold up the
// others. The public part serves the owner, the listening socket and the connections, which read
// their receiver, timeouts, clock and log from here. Objects are made through Create, since the
// code relies on weak_from_this.
class JsonTcpManager : public IJsonTcpManager,
                       public ITcpListenSockManager,
                       public std::enable_shared_from_this<JsonTcpManager>
{
public:
    // How long a removed connection stays referenced, so that callbacks still running on it end first.
    static constexpr uint64_t kDestroyedHoldMs = 10000;

    static std::shared_ptr<JsonTcpManager> Create(const ComponentInfo& info, uint64_t index,
                                                  INetManager& reactor, INetworkEncoder* encoder,
                                                  JsonTcpClock clock);
    JsonTcpManager(const ComponentInfo& info, uint64_t index, INetManager& reactor, INetworkEncoder* encoder,
                   JsonTcpClock clock);
    ~JsonTcpManager() override;
    JsonTcpManager(const JsonTcpManager&) = delete;
    JsonTcpManager& operator=(const JsonTcpManager&) = delete;

    // IJsonTcpManager
    uint64_t GetIndex() const override { return _index; }
    ErrInfo Init(const JsonTcpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started.load(); }
    ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                const SockAddr& remote, const std::wstring& id, bool secure) override;
    ErrInfo StartListen(const SockAddr& addr, bool secure) override;
    void StopListen() override;
    void IdleBackground() override;
    SockAddr GetListenAddr() const override;

    // ITcpListenSockManager
    std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener,
                                            const std::shared_ptr<ITcpSock>& sock) override;
    void OnError(ITcpListenSock* listener, const ErrInfo& error) override;

    // Returns a shared pointer, so the connection stays usable by the caller even if another
    // thread erases it right after; null when the socket is unknown.
    std::shared_ptr<JsonTcpConnect> FindConnect(ITcpSock* sock);
    // Takes the connection of the socket out of the map and holds it for a while.
    std::shared_ptr<JsonTcpConnect> EraseConnect(ITcpSock* sock);

    // What connections read of their manager.
    IJsonTcpReceiver* GetReceiver() const { return _receiver.load(); }
    // May return null, as may GetReceiver; callers test the result.
    IJsonMsgFactory* GetMsgFactory() const { return _msgFactory.load(); }
    JsonTcpKeepAliveSettings GetKeepAlive() const;
    uint64_t GetReplyTimeoutMs() const;
    const std::shared_ptr<IDebugLog>& GetDebugLog() const { return _log; }
    const std::wstring& GetLogPrefix() const { return _logPrefix; }
    bool IsLogOn() const { return _logOn; }
    // The reference is good only while the manager lives.
    const JsonTcpClock& GetClock() const { return _clock; }

private:
    void _DisconnectAll();

    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _logOn = false;
    const uint64_t _index;
    // Held by reference and used each time a socket is created, so the reactor must outlive the
    // manager.
    INetManager& _reactor;
    // Not owned; it is passed to each new connection.
    INetworkEncoder* const _encoder;
    // Never empty, since the constructor substitutes a default.
    const JsonTcpClock _clock;

    // Guards the two values below it, which are copied out by their getters.
    mutable std::mutex _infoMutex;
    JsonTcpKeepAliveSettings _keepAlive;
    uint64_t _replyTimeoutMs = 10000;
    std::atomic<IJsonTcpReceiver*> _receiver{nullptr};
    std::atomic<IJsonMsgFactory*> _msgFactory{nullptr};

    // Held just long enough to swap or copy the pointer; Open and Close are called without it.
    mutable std::mutex _listenMutex;
    std::shared_ptr<ITcpListenSock> _listenSock;

    DebugMutex<std::mutex> _connectsMutex{L"JsonTcpManager::ConnectsMutex"};
    // Keyed by raw pointer for lookup by socket; guarded by _connectsMutex.
    std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> _connects;
    std::atomic<bool> _started{false};

    // Taken after _connectsMutex has been released, so the two are not nested.
    DebugMutex<std::mutex> _destroyedMutex{L"JsonTcpManager::DestroyedConnectsMutex"};
    // Pairs of removal time in milliseconds and connection, oldest in front.
    std::deque<std::pair<uint64_t, std::shared_ptr<IJsonTcpConnect>>> _destroyedConnects;
};

}  // namespace Network
