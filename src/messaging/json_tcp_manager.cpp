// src/messaging/json_tcp_manager.cpp
#include "messaging/json_tcp_manager_impl.h"

#include "common/environment.h"
#include "common/time/clock.h"
#include "messaging/json_msg_builtin.h"
#include "net/base_sock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

namespace Network {

// Keeps a set of TCP connections that carry JSON messages, some accepted from a listener and some
// opened as a client. A connection enters _connects under its socket's pointer and leaves either
// through EraseConnect, which parks it in _destroyedConnects, or through _DisconnectAll, which
// empties the map at once. The owner calls Init before connections are made, Start before accepted
// sockets count, and then IdleBackground at intervals to keep quiet connections alive, drop silent
// ones and let go of parked ones. Posts, disconnects and receiver calls are made with none of the
// manager's locks held.
std::shared_ptr<IJsonTcpManager> JsonTcpFactory::CreateJsonTcpManager(const ComponentInfo& info,
                                                                      uint64_t index, INetManager& reactor,
                                                                      INetworkEncoder* encoder,
                                                                      JsonTcpClock clock)
{
    return JsonTcpManager::Create(info, index, reactor, encoder, std::move(clock));
}

std::shared_ptr<JsonTcpManager> JsonTcpManager::Create(const ComponentInfo& info, uint64_t index,
                                                       INetManager& reactor, INetworkEncoder* encoder,
                                                       JsonTcpClock clock)
{
    // The object must be owned by a shared_ptr: StartListen, OnAccept and CreateClientConnect hand
    // out weak_from_this(), which would be empty otherwise.
    return std::make_shared<JsonTcpManager>(info, index, reactor, encoder, std::move(clock));
}

// An empty clock is replaced once, here, so the rest of the code calls _clock without testing it.
JsonTcpManager::JsonTcpManager(const ComponentInfo& info, uint64_t index, INetManager& reactor,
                               INetworkEncoder* encoder, JsonTcpClock clock)
    : _index(index), _reactor(reactor), _encoder(encoder),
      _clock(clock ? std::move(clock) : JsonTcpClock([] { return hrt::GetClock(); }))
{
    Environment env;
    _log = env->DebugLog();
    _logPrefix = L"JsonTcpManager: " + info.name + L": ";
    // The null test is folded into the flag, so code that has seen _logOn true may use _log
    // directly.
    _logOn = _log != nullptr && _log->IsLogEnabled(L"JsonTcpManager");
}

// Takes the same steps as Stop. Weak pointers to the manager have already expired by now, so a
// connection that tries to lock one during its Disconnect gets null.
JsonTcpManager::~JsonTcpManager()
{
    _started.store(false);
    StopListen();
    _DisconnectAll();
    // The held connections go with the rest of the members.
}

ErrInfo JsonTcpManager::Init(const JsonTcpManagerInfo& info)
{
    // Works on a copy, because the caller's settings are const. A timeout of 0 means that check is
    // off, and then there is no pair to balance.
    JsonTcpKeepAliveSettings keepAlive = info.keepAlive;
    // An "idle" at least twice within the peer's silence time, so that a peer using the same times does not
    // drop us.
    if (keepAlive.inMsgTimeoutMs != 0 && keepAlive.outMsgTimeoutMs != 0 &&
        2 * keepAlive.outMsgTimeoutMs >= keepAlive.inMsgTimeoutMs) {
        // With 10000 in and 6000 out, 12000 >= 10000, so out becomes 5000; with 4000 out, 8000 is
        // below 10000 and the value stays.
        keepAlive.outMsgTimeoutMs = keepAlive.inMsgTimeoutMs / 2;
    }
    {
        std::lock_guard lock(_infoMutex);
        _keepAlive = keepAlive;
        _replyTimeoutMs = info.replyTimeoutMs;
    }
    // The two pointers are atomics outside the lock, so callbacks read them without waiting on
    // _infoMutex. Neither is owned: each must outlive its use here.
    _receiver.store(info.receiver);
    _msgFactory.store(info.msgFactory);
    return ErrInfo("Init", kJsonTcpSourceFile, __LINE__);
}

JsonTcpKeepAliveSettings JsonTcpManager::GetKeepAlive() const
{
    std::lock_guard lock(_infoMutex);
    return _keepAlive;
}

uint64_t JsonTcpManager::GetReplyTimeoutMs() const
{
    std::lock_guard lock(_infoMutex);
    return _replyTimeoutMs;
}

ErrInfo JsonTcpManager::Start()
{
    // Only opens the gate that OnAccept checks; the listener has its own calls, StartListen and
    // StopListen.
    _started.store(true);
    return ErrInfo("Start", kJsonTcpSourceFile, __LINE__);
}

void JsonTcpManager::Stop()
{
    // The gate closes first, so that sockets accepted while the listener is being closed are
    // turned away instead of joining the map.
    _started.store(false);
    StopListen();
    _DisconnectAll();
}

void JsonTcpManager::_DisconnectAll()
{
    // The map is moved to a local and the lock dropped before any Disconnect, so a call back into
    // FindConnect or EraseConnect cannot deadlock. Such a call finds nothing, so these connections
    // skip the hold queue and lose the manager's reference when this function returns.
    std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> connects;
    {
        LockGuard lock(_connectsMutex);
        connects.swap(_connects);
    }
    for (auto& [sock, connect] : connects) {
        connect->Disconnect();
    }
}

ErrInfo JsonTcpManager::StartListen(const SockAddr& addr, bool secure)
{
    ErrInfo err("StartListen", kJsonTcpSourceFile, __LINE__);
    // The old listener closes before the new one opens, so that the same address can be bound
    // again. If the open then fails, the manager is left without a listener.
    StopListen();
    std::shared_ptr<ITcpListenSock> listener = _reactor.CreateTcpListenSock();
    if (!listener) {
        return err.StrError(L"Can not create listen sock");
    }
    // Chunk sizes and load factor keep the socket defaults (8192, 8192, 1000).
    TcpListenSockInfo info;
    info.localAddr = addr;
    info.secure = secure;
    // Frames are small and wait for nothing: without this a frame written while an earlier one is
    // unacknowledged waits for the peer's delayed acknowledgement.
    info.noDelay = true;
    info.owner = weak_from_this();
    ErrInfo opened = listener->Open(info);
    if (!opened.IsOk()) {
        listener->Close();
        return opened;
    }
    std::shared_ptr<ITcpListenSock> replaced;
    {
        std::lock_guard lock(_listenMutex);
        // The member is normally empty after StopListen; a listener found here was put in by
        // another thread meanwhile, and it is closed below, outside the lock.
        replaced = std::exchange(_listenSock, std::move(listener));
    }
    if (replaced) {
        replaced->Close();
    }
    return err;
}

void JsonTcpManager::StopListen()
{
    std::shared_ptr<ITcpListenSock> listener;
    {
        std::lock_guard lock(_listenMutex);
        listener.swap(_listenSock);
    }
    if (listener) {
        listener->Close();
    }
}

SockAddr JsonTcpManager::GetListenAddr() const
{
    std::shared_ptr<ITcpListenSock> listener;
    {
        std::lock_guard lock(_listenMutex);
        listener = _listenSock;
    }
    SockAddr addr;
    // The cast gives null both when there is no listener and when the listener is not a BaseSock;
    // either way the result is the unset address.
    auto* sock = dynamic_cast<BaseSock*>(listener.get());
    if (sock == nullptr || !sock->IsHandleValid()) {
        return addr;
    }
    socklen_t length = sizeof(sockaddr_in);
    // Points into addr itself, so getsockname writes straight into the value returned. A failed
    // call clears it again.
    sockaddr_in* raw = addr;
    if (getsockname(sock->GetSystemHandle(), reinterpret_cast<sockaddr*>(raw), &length) != 0) {
        addr.Clear();
    }
    return addr;
}

std::weak_ptr<ITcpSockManager> JsonTcpManager::OnAccept(ITcpListenSock*,
                                                        const std::shared_ptr<ITcpSock>& sock)
{
    if (!_started.load() || !sock) {
        return {};
    }
    auto connect = std::make_shared<JsonTcpConnect>(weak_from_this(), sock, _encoder, false,
                                                    sock->GetTcpSockInfo().remoteAddr);
    {
        LockGuard lock(_connectsMutex);
        // Stored before the receiver hears of the connection, so that a FindConnect from inside
        // OnAccept already succeeds.
        _connects[sock.get()] = connect;
    }
    if (IJsonTcpReceiver* receiver = GetReceiver()) {
        receiver->OnAccept(connect);
    }
    // The caller gets only a weak pointer; the map entry is what keeps the new connection alive
    // once this function returns.
    return connect;
}

void JsonTcpManager::OnError(ITcpListenSock*, const ErrInfo&) {}

ErrInfo JsonTcpManager::CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                            const SockAddr& remote, const std::wstring& id, bool secure)
{
    ErrInfo err("CreateClientConnect", kJsonTcpSourceFile, __LINE__);
    std::shared_ptr<ITcpSock> sock = secure ? _reactor.CreateTcpSecureSock() : _reactor.CreateTcpSock();
    if (!sock) {
        return err.StrError(secure ? L"Can not create TCP secure socket" : L"Can not create TCP socket");
    }
    auto connect = std::make_shared<JsonTcpConnect>(weak_from_this(), sock, _encoder, true, remote);
    // The socket reads as disconnected until it is open: keep the idle pass off it meanwhile.
    connect->SetOpening(true);
    // Filled before the socket opens, so a caller's variable is already set if an event arrives
    // during Open; the failure path empties it again.
    out = connect;
    connect->SetId(id);
    {
        LockGuard lock(_connectsMutex);
        // The connection has to be in the map before Open, since socket events may come before
        // Open returns.
        _connects[sock.get()] = connect;
    }
    TcpSockInfo info;
    info.localAddr = local;
    info.remoteAddr = remote;
    info.sockManager = connect;
    info.secure = secure;
    info.noDelay = true;  // as for accepted connections
    ErrInfo opened = sock->Open(info);
    if (opened.IsOk()) {
        // Time stamps are renewed before the opening mark is lifted; in the other order the idle
        // pass could measure silence from before the open.
        connect->ResetTimeStamps();
        connect->SetOpening(false);
        return err;
    }
    connect->SetOpening(false);
    connect->Disconnect();
    out.reset();
    return opened;
}

std::shared_ptr<JsonTcpConnect> JsonTcpManager::FindConnect(ITcpSock* sock)
{
    LockGuard lock(_connectsMutex);
    const auto found = _connects.find(sock);
    return found != _connects.end() ? found->second : nullptr;
}

// Lookup and removal share one lock hold, so of several threads erasing the same socket just one
// gets the connection and the others get null. That also keeps it from being queued twice.
std::shared_ptr<JsonTcpConnect> JsonTcpManager::EraseConnect(ITcpSock* sock)
{
    std::shared_ptr<JsonTcpConnect> connect;
    {
        LockGuard lock(_connectsMutex);
        const auto found = _connects.find(sock);
        if (found != _connects.end()) {
            connect = std::move(found->second);
            _connects.erase(found);
        }
    }
    if (connect) {
        const uint64_t nowMs = hrt::GetMillisecsByClockTicks(_clock());
        LockGuard lock(_destroyedMutex);
        _destroyedConnects.emplace_back(nowMs, connect);
    }
    return connect;
}

void JsonTcpManager::IdleBackground()
{
    const uint64_t nowMs = hrt::GetMillisecsByClockTicks(_clock());
    {
        std::vector<std::shared_ptr<IJsonTcpConnect>> released;
        {
            // Entries are appended as connections are removed, so the oldest is in front and the
            // scan stops at the first one still held. The test is strict: one removed at 5000 ms
            // is let go once the time passes 15000 ms.
            LockGuard lock(_destroyedMutex);
            while (!_destroyedConnects.empty() &&
                   _destroyedConnects.front().first + kDestroyedHoldMs < nowMs) {
                released.push_back(std::move(_destroyedConnects.front().second));
                _destroyedConnects.pop_front();
            }
        }
        // Released here, outside the lock.
    }

    std::vector<std::shared_ptr<JsonTcpConnect>> idle;
    // Each round handles at most one stale connection, because disconnecting needs the lock
    // released and may change the map being walked. The next round starts over with a fresh clock
    // reading and ends the pass when it finds none.
    for (;;) {
        const uint64_t now = _clock();
        idle.clear();
        std::shared_ptr<JsonTcpConnect> stale;
        {
            LockGuard lock(_connectsMutex);
            for (const auto& [sock, connect] : _connects) {
                // A client connection still inside CreateClientConnect looks disconnected and
                // would be dropped as stale.
                if (connect->IsOpening()) {
                    continue;
                }
                const JsonTcpKeepAliveSettings keepAlive = connect->GetKeepAliveSettings();
                // With both timeouts off the pass leaves the connection alone, whatever its state.
                if (keepAlive.inMsgTimeoutMs == 0 && keepAlive.outMsgTimeoutMs == 0) {
                    continue;
                }
                const uint64_t inTicks = hrt::GetClockTicksByMillisecs(keepAlive.inMsgTimeoutMs);
                const uint64_t outTicks = hrt::GetClockTicksByMillisecs(keepAlive.outMsgTimeoutMs);
                const ITcpSock::ConnectState state = connect->GetConnectState();
                if (state == ITcpSock::Connected) {
                    // Silence is tested before the need to send, so a connection about to be
                    // dropped gets no "idle" first.
                    if (keepAlive.inMsgTimeoutMs != 0 && connect->GetLastRecvTimeStamp() + inTicks < now) {
                        stale = connect;
                        break;
                    }
                    if (keepAlive.outMsgTimeoutMs != 0 && connect->GetLastSendTimeStamp() + outTicks < now) {
                        idle.push_back(connect);
                    }
                } else if (state == ITcpSock::Disconnected) {
                    stale = connect;
                    break;
                } else {
                    // Timeouts start over while the connect is under way.
                    connect->ResetTimeStamps(now);
                }
            }
        }
        if (!idle.empty()) {
            // Posted after the lock is released. Connections gathered before a stale one was met
            // are served in this same round.
            const JsonMsgIdle msg;
            for (const auto& connect : idle) {
                connect->Post(msg);
            }
        }
        if (!stale) {
            return;
        }
        if (_logOn && _log->GetLogLevel() > 1) {
            _log->LogRecord(_logPrefix + stale->GetRemoteAddr() + L" : Disconnect peer. Peer idle timeout",
                            2);
        }
        // A connection that another thread is disconnecting right now is that thread's to report.
        if (stale->TryDisconnect()) {
            if (IJsonTcpReceiver* receiver = GetReceiver()) {
                receiver->OnDisconnect(stale);
            }
        }
    }
}

}  // namespace Network
