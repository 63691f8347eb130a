// src/messaging/json_udp_manager.cpp
#include "messaging/json_udp_manager.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "net/iudp_sock.h"
#include "net/packet.h"

#include <mutex>
#include <string>
#include <utility>

namespace Network {

namespace {

// Carries JSON messages over one UDP socket made by the reactor. Init stores the settings, Start
// opens a socket with this object as its receiver, SendDirect serializes and sends on the calling
// thread, and incoming datagrams arrive at OnDatagramReceived, which parses them for the
// configured receiver. The settings and the socket pointer are shared under one mutex; sending and
// receiving copy what they need under it and work on the copies. Init and Start both stop a
// running socket first, so a new Init has to be followed by Start.
class JsonUdpManager : public IJsonUdpManager,
                       public IUdpReceiver,
                       public std::enable_shared_from_this<JsonUdpManager>
{
public:
    static std::shared_ptr<JsonUdpManager> Create(const ComponentInfo& info, INetManager& reactor);
    ~JsonUdpManager() override = default;
    JsonUdpManager(const JsonUdpManager&) = delete;
    JsonUdpManager& operator=(const JsonUdpManager&) = delete;

    // IJsonUdpManager
    ErrInfo Init(const JsonUdpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetHostAddr() const override;
    SockAddr GetDefaultSendAddr() const override;
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;

    // IUdpReceiver
    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override;
    void OnError(IUdpSock* sock, ErrInfo error) override;

protected:
    // Protected so that the local subclass in Create can reach it. Every object must belong to a
    // shared_ptr, because shared_from_this in Start throws std::bad_weak_ptr otherwise.
    JsonUdpManager(const ComponentInfo& info, INetManager& reactor);

private:
    JsonUdpManagerInfo _Info() const;
    bool _TrafficLogged() const { return _log != nullptr && _log->GetLogLevel() >= 4; }
    void _LogTraffic(const wchar_t* direction, const SockAddr& addr, const JsonMsg& msg) const;

    const std::wstring _name;
    INetManager& _reactor;
    // Sends come from the owner's threads and acknowledgements from the reactor thread while the owner
    // may stop; the lock is never held across a socket or receiver call.
    mutable std::mutex _mutex;
    JsonUdpManagerInfo _info;
    // Null while stopped. Shared ownership lets SendDirect finish on its own copy after Stop has
    // taken this one away.
    std::shared_ptr<IUdpSock> _sock;
    std::shared_ptr<IDebugLog> _log;
};

std::shared_ptr<JsonUdpManager> JsonUdpManager::Create(const ComponentInfo& info, INetManager& reactor)
{
    // make_shared needs a constructor it can reach; only this factory can.
    struct make_shared_enabler : JsonUdpManager
    {
        make_shared_enabler(const ComponentInfo& info, INetManager& reactor) : JsonUdpManager(info, reactor)
        {}
    };
    return std::make_shared<make_shared_enabler>(info, reactor);
}

JsonUdpManager::JsonUdpManager(const ComponentInfo& info, INetManager& reactor)
    : _name(info.name.empty() ? std::wstring(L"JsonUdpManager") : info.name), _reactor(reactor)
{
    Environment env;
    _log = env->DebugLog();
}

// Returns a copy so that callers can invoke the receiver without the lock. The mutex is not
// recursive: a receiver answering with SendDirect would deadlock if it were still held.
JsonUdpManagerInfo JsonUdpManager::_Info() const
{
    std::lock_guard lock(_mutex);
    return _info;
}

ErrInfo JsonUdpManager::Init(const JsonUdpManagerInfo& info)
{
    // Has to come before the lock, since Stop takes the same non-recursive mutex.
    Stop();
    std::lock_guard lock(_mutex);
    _info = info;
    return ErrInfo("Init", __FILE__, __LINE__);
}

ErrInfo JsonUdpManager::Start()
{
    ErrInfo err("Start", __FILE__, __LINE__);
    Stop();
    std::shared_ptr<IUdpSock> sock = _reactor.CreateUdpSock();
    if (!sock) {
        return err.StrError(_name + L": can not create a UDP socket");
    }
    const JsonUdpManagerInfo info = _Info();
    UdpSockInfo sockInfo;
    sockInfo.RecvAddr = info.HostAddr;
    sockInfo.Broadcast = info.Broadcast;
    sockInfo.MaxDatagramSize = info.MaxDatagramSize;
    // A weak pointer avoids an ownership cycle: the manager owns the socket, so a strong pointer
    // back would keep both alive.
    sockInfo.Receiver = std::weak_ptr<IUdpReceiver>(shared_from_this());
    ErrInfo opened = sock->Open(sockInfo);
    if (!opened.IsOk()) {
        // Closed directly because Stop cannot reach this socket: it is stored in _sock only after
        // a successful Open.
        sock->Close();
        Stop();
        return opened;
    }
    std::lock_guard lock(_mutex);
    _sock = std::move(sock);
    return err;
}

void JsonUdpManager::Stop()
{
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard lock(_mutex);
        // The swap detaches the socket in one step, so of two concurrent calls only one gets the
        // pointer and closes it. The other finds null and does nothing, as does a repeated Stop.
        sock.swap(_sock);
    }
    // Close waits for a callback running on the reactor, which may itself send through this manager.
    if (sock) {
        sock->Close();
    }
}

bool JsonUdpManager::IsStarted() const
{
    std::lock_guard lock(_mutex);
    return _sock != nullptr;
}

ErrInfo JsonUdpManager::SetDefaultSendAddr(const SockAddr& addr)
{
    std::lock_guard lock(_mutex);
    // Applies from the next SendDirect without a restart, and lasts until the next Init replaces
    // the settings.
    _info.DefaultSendAddr = addr;
    return ErrInfo("SetDefaultSendAddr", __FILE__, __LINE__);
}

SockAddr JsonUdpManager::GetHostAddr() const
{
    std::lock_guard lock(_mutex);
    return _info.HostAddr;
}

SockAddr JsonUdpManager::GetDefaultSendAddr() const
{
    std::lock_guard lock(_mutex);
    return _info.DefaultSendAddr;
}

// The first check that fails decides the result, in the order filter, message, serialization,
// socket, address. A message that cannot be serialized is therefore reported as such even while
// the manager is stopped. The filter sees the address as the caller gave it, possibly unset, and
// its refusal returns OK.
ErrInfo JsonUdpManager::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to)
{
    ErrInfo err("SendDirect", __FILE__, __LINE__);
    JsonUdpManagerInfo info;
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard lock(_mutex);
        info = _info;
        sock = _sock;
    }
    if (info.SendFilter != nullptr && !info.SendFilter->AllowSend(this, msg, to)) {
        return err;
    }
    if (!msg) {
        return err.StrError(_name + L": no message to send");
    }
    Packet packet(info.MaxDatagramSize);
    ErrInfo written = msg->ToPacket(packet, false, info.MaxDatagramSize);
    if (!written.IsOk()) {
        return written;
    }
    if (!sock) {
        return err.StrError(L"Bad socket");
    }
    const SockAddr& dest = to.IsSet() ? to : info.DefaultSendAddr;
    if (!dest.IsSet()) {
        return err.StrError(L"Bad send address");
    }
    ErrInfo sent = sock->Send(packet.GetDataPtr(), packet.GetDataSize(), dest);
    if (!sent.IsOk()) {
        return sent;
    }
    // Delivered means here that the socket accepted the datagram, not that the peer received it.
    // The callback runs before SendDirect returns, so a receiver that sends from it nests another
    // call inside this one.
    if (info.Receiver != nullptr) {
        info.Receiver->OnMsgDelivered(this, msg);
    }
    _LogTraffic(L"->", dest, *msg);
    return err;
}

void JsonUdpManager::OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet> packet, const SockAddr& from)
{
    const JsonUdpManagerInfo info = _Info();
    std::shared_ptr<JsonMsg> msg = JsonMsg::Create(*packet, info.MsgFactory, &from);
    // The parsed message replaces the datagram, so the buffer is released before the receiver
    // runs, however long that takes.
    packet.reset();
    // A datagram that does not parse costs only itself: the receiver, if set, gets an error and
    // the socket stays open.
    if (!msg) {
        if (info.Receiver != nullptr) {
            ErrInfo err("OnDatagramReceived", __FILE__, __LINE__);
            info.Receiver->OnError(this, err.StrError(L"Bad message received"));
        }
        return;
    }
    _LogTraffic(L"<-", from, *msg);
    if (info.Receiver != nullptr) {
        info.Receiver->OnMsgReceived(this, msg, from);
    }
}

// Only forwards the error. The socket is kept, so IsStarted stays true until the owner calls Stop.
void JsonUdpManager::OnError(IUdpSock*, ErrInfo error)
{
    const JsonUdpManagerInfo info = _Info();
    if (info.Receiver != nullptr) {
        info.Receiver->OnError(this, std::move(error));
    }
}

void JsonUdpManager::_LogTraffic(const wchar_t* direction, const SockAddr& addr, const JsonMsg& msg) const
{
    // Tested before the line is built, so that msg.ToString() costs nothing when the log level is
    // below 4.
    if (!_TrafficLogged()) {
        return;
    }
    // Built by hand: a formatted line has a length limit and a message text has none.
    std::wstring line = _name;
    line += L": MSG: ";
    line += direction;
    line += L" (";
    line += addr.ToString();
    line += L") ";
    line += msg.GetName();
    line += L" : ";
    line += msg.ToString();
    _log->LogRecord(std::move(line), 4);
}

}  // namespace

// The manager comes back without a socket. Until Init it holds the default settings, which name no
// receiver to report to.
std::shared_ptr<IJsonUdpManager> JsonUdpFactory::CreateJsonUdpManager(const ComponentInfo& info,
                                                                      INetManager& reactor)
{
    return JsonUdpManager::Create(info, reactor);
}

}  // namespace Network
