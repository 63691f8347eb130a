/*
 * Supplies both ends that a UDP message test needs around the manager or connection under test.
 * UdpPeer is the remote side, sending and reading raw datagrams, while RecordingReceiver is the
 * local user, storing callbacks under a mutex for the test to wait on. Messages pass through the
 * library's own packet code in both directions, so tests can compare bytes as well as messages.
 * StartOnFreePort ties them together: after it, the manager's GetHostAddr is where the peer sends.
 */
#pragma once

#include "messaging/json_msg.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_udp_connect.h"
#include "messaging/json_udp_manager.h"
#include "messaging/messaging_test_support.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jsonudp_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes of the message as one whole datagram, or an empty string when it can not be written.
inline std::string PacketBytes(const Network::JsonMsg& msg)
{
    Network::Packet packet(0);
    if (!msg.ToPacket(packet, false, 0).IsOk()) {
        return {};
    }
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

// Repeatable test bytes. With seed 0 they begin 0, 131, 6 (262 & 0xFF). The first term alone would
// repeat every 256 bytes; i / 251 breaks that, so byte 256 is 1 where byte 0 is 0, and data moved
// by a whole block shows up. Seed 1 starts at 17.
inline std::vector<uint8_t> Pattern(size_t size, unsigned seed = 0)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
    }
    return bytes;
}

// A datagram as a peer sees it: the raw bytes, the message they hold (null when unreadable), the sender
// and when it arrived.
struct Datagram
{
    std::string bytes;
    std::shared_ptr<Network::JsonMsg> msg;
    Network::SockAddr from;
    Clock::time_point at;

    std::wstring Name() const { return msg ? std::wstring(msg->GetName()) : L"<unreadable>"; }
    // The bytes after the text's 0 byte.
    std::string Tail() const
    {
        // "{}\0abc" gives "abc". Without a 0 byte the result is empty, the same as when nothing
        // follows it.
        const size_t zero = bytes.find('\0');
        return zero == std::string::npos ? std::string() : bytes.substr(zero + 1);
    }
};

// The far end written in the test: a plain non-blocking UDP socket on 127.0.0.1, port chosen by the system.
class UdpPeer
{
public:
    UdpPeer()
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    ~UdpPeer() { close(_fd); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int Fd() const { return _fd; }
    Network::SockAddr Addr() const
    {
        // The port was chosen at bind, so only the socket can tell it. The inner cast uses
        // SockAddr's own conversion to sockaddr_in; the outer one gives the type the call wants.
        Network::SockAddr addr;
        socklen_t length = sizeof(sockaddr_in);
        getsockname(_fd, reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(addr)), &length);
        return addr;
    }

    // One call is one datagram, and the bytes need not form a message, which is how tests send
    // broken ones.
    void SendRaw(const std::string& bytes, const Network::SockAddr& to) const
    {
        sendto(_fd, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(to)), sizeof(sockaddr_in));
    }
    void Send(const Network::JsonMsg& msg, const Network::SockAddr& to) const
    {
        SendRaw(PacketBytes(msg), to);
    }
    void Ack(const Network::JsonMsg& msg, const Network::SockAddr& to) const
    {
        Send(Network::JsonMsgAck(msg.GetMsgId()), to);
    }

    // The next datagram within the timeout.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout = 3000ms) const
    {
        // poll does the waiting, since recvfrom takes no timeout. A timeout (0) and a failure (-1)
        // both end as no datagram.
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        Datagram d;
        d.at = Clock::now();
        // Larger than the 65507 bytes a UDP datagram over IPv4 can carry, so nothing is cut off.
        std::string buffer(65536, '\0');
        socklen_t length = sizeof(sockaddr_in);
        const ssize_t n = recvfrom(_fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(d.from)), &length);
        // Zero is not a failure: an empty datagram is valid and is returned with empty bytes.
        if (n < 0) {
            return std::nullopt;
        }
        d.bytes = buffer.substr(0, static_cast<size_t>(n));
        Network::Packet packet(0);
        packet.Append(d.bytes.data(), d.bytes.size());
        // No factory is passed, so for message types that need one, tests should look at bytes
        // rather than msg.
        d.msg = Network::JsonMsg::Create(packet, nullptr, &d.from);
        return d;
    }
    // Receives and acknowledges the next datagram.
    std::optional<Datagram> ReceiveAndAck(std::chrono::milliseconds timeout = 3000ms) const
    {
        // An unreadable datagram has no id to acknowledge and is returned unanswered. The type is
        // not looked at: whatever readable message comes next gets the ack.
        auto d = Receive(timeout);
        if (d && d->msg) {
            Ack(*d->msg, d->from);
        }
        return d;
    }

private:
    int _fd = -1;
};

// Collects what a manager or a connection reports to its user.
class RecordingReceiver : public Network::IJsonUdpReceiver
{
public:
    struct Received
    {
        std::shared_ptr<Network::JsonMsg> msg;
        Network::SockAddr from;
    };

    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        std::lock_guard lock(_mutex);
        delivered.push_back(msg);
        _changed.notify_all();
    }
    void OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override
    {
        std::lock_guard lock(_mutex);
        received.push_back({msg, from});
        _changed.notify_all();
    }
    // Text and time are added under one lock, so errors[i] and errorTimes[i] belong to the same
    // report.
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override
    {
        error.Silent();
        std::lock_guard lock(_mutex);
        errors.push_back(error.GetErrorStr());
        errorTimes.push_back(Clock::now());
        _changed.notify_all();
    }

    // The condition runs with the mutex held, so it reads the lists directly. Calling Get inside
    // it would lock the same mutex twice. The result is false if the condition still fails at the
    // timeout.
    bool Wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, condition);
    }
    // Pass one of this object's own lists: the reference is read only once the lock is held, and
    // the caller gets a copy that later callbacks do not change.
    template <typename T> T Get(const T& field)
    {
        std::lock_guard lock(_mutex);
        return field;
    }

    // Public for the conditions given to Wait; elsewhere read them through Get while callbacks may
    // still come.
    std::vector<std::shared_ptr<Network::JsonMsg>> delivered;
    std::vector<Received> received;
    std::vector<std::wstring> errors;
    std::vector<Clock::time_point> errorTimes;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

using messaging_test::WaitUntil;

using net_test::FreeUdpPort;

// Inits and starts on a free port of 127.0.0.1, trying again should another process take it first.
template <typename Manager, typename Info> ErrInfo StartOnFreePort(Manager& manager, Info info)
{
    ErrInfo result("StartOnFreePort", __FILE__, __LINE__);
    for (int attempt = 0; attempt < 5; ++attempt) {
        // info is a copy, so the caller's HostAddr stays as it was; ask the manager for the
        // address in use.
        info.HostAddr = Network::SockAddr(L"127.0.0.1", FreeUdpPort());
        ErrInfo init = manager.Init(info);
        // Settings that Init refuses would be refused on another port too, so there is no second
        // try.
        if (!init.IsOk()) {
            return init;
        }
        result = manager.Start();
        if (result.IsOk()) {
            return result;
        }
        result.Silent();
    }
    return result;
}

}  // namespace jsonudp_test
