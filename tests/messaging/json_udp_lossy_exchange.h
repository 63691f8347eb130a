// Two reliable UDP connections exchanging numbered messages both ways through a relay that drops and
// doubles datagrams. Shared by the messaging tests (a short run) and the soak program in bench/.
#pragma once

#include "common/json/json_value.h"
#include "messaging/json_msg.h"
#include "messaging/json_udp_connect.h"
#include "net/net_manager.h"
#include "net/sock_addr.h"
#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace jsonudp_lossy {

// A message carrying its number in the exchange.
class SeqMsg : public Network::JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"seq";
    // For the factory: the number stays 0 until Deserialize fills it in.
    SeqMsg() : JsonMsg(NameString) {}
    explicit SeqMsg(uint32_t seq) : JsonMsg(NameString), seq(seq) {}

    ErrInfo Serialize(JSON::Value& value) const override
    {
        // The base part goes first, and its error is passed on with no number added.
        ErrInfo err = JsonMsg::Serialize(value);
        if (err.IsOk()) {
            value[L"seq"] = seq;
        }
        return err;
    }
    ErrInfo Deserialize(const JSON::Value& value) override
    {
        ErrInfo err = JsonMsg::Deserialize(value);
        if (err.IsOk()) {
            // The JSON number is read as a long and then narrowed. If the base part fails, `seq`
            // keeps its old value.
            seq = static_cast<uint32_t>(static_cast<long>(value[L"seq"]));
        }
        return err;
    }

    uint32_t seq = 0;
};

// Knows one type and returns null for any other name. It holds no state, so both ends can share
// one instance.
class SeqFactory : public Network::IJsonMsgFactory
{
public:
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        return name == SeqMsg::NameString ? std::make_unique<SeqMsg>() : nullptr;
    }
};

// The attachment of message `seq`: 0 to four segments' worth, its bytes derived from the number.
inline std::vector<uint8_t> AttachmentOf(uint32_t seq, uint32_t segmentSize, uint32_t salt)
{
    // The same three arguments give the same bytes, so the receiver can rebuild what it should
    // have got without any data shared with the sender. The product wraps around as unsigned
    // arithmetic does. The salt keeps the two directions apart: message 0 is seeded with 1 from
    // one end and 2 from the other.
    std::mt19937 rng(seq * 2654435761u + salt);
    // For segments of 1300 the size is between 0 and 5200, which covers empty, inline and
    // segmented attachments. The size is the first number drawn and the bytes follow, so the order
    // of the draws matters.
    std::vector<uint8_t> bytes(rng() % (4 * segmentSize + 1));
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

// Forwards datagrams between two ends, each through its own socket, losing and doubling some.
class LossyRelay
{
public:
    // The rates are probabilities from 0 to 1. The seed fixes the random numbers, but which
    // datagram meets which number depends on the order of arrival, so two runs with one seed may
    // still differ.
    LossyRelay(double dropRate, double doubleRate, unsigned seed)
        : _dropRate(dropRate), _doubleRate(doubleRate), _rng(seed)
    {
        // Opened here and not in Start, because the ends need AddrFor before they are started, and
        // Start needs the addresses of the ends.
        _fds[0] = OpenSocket();
        _fds[1] = OpenSocket();
    }
    ~LossyRelay()
    {
        // The thread must be finished before the sockets it polls are closed.
        Stop();
        close(_fds[0]);
        close(_fds[1]);
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // End `side` sends to this address; what arrives there goes to the other end.
    Network::SockAddr AddrFor(int side) const
    {
        Network::SockAddr addr;
        socklen_t length = sizeof(sockaddr_in);
        // The sockets are bound to port 0, so the system picks the port and it has to be asked
        // for.
        getsockname(_fds[side], reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(addr)), &length);
        return addr;
    }

    void Start(const Network::SockAddr& end0, const Network::SockAddr& end1)
    {
        // Written before the thread exists, so the thread can read them without a lock.
        _ends[0] = end0;
        _ends[1] = end1;
        _thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        // May be called again, or without a Start: the join is skipped when there is no thread to
        // wait for. The thread notices the flag within about 20 ms, the poll timeout.
        _stop.store(true);
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    // Counts a datagram once even if it went out twice; `doubled` counts the extra copies. Of 100
    // datagrams with 10 dropped and 5 doubled, 90 are forwarded and 95 are sent on.
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> doubled{0};

private:
    static int OpenSocket()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // Asks for a large receive buffer so that bursts are less likely to be lost here, on top
        // of the losses that are intended and counted. The system may grant less.
        const int size = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        return fd;
    }

    void Run()
    {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // Larger than the largest UDP payload, so no datagram is cut short.
        std::vector<char> buffer(65536);
        while (!_stop.load()) {
            pollfd fds[2] = {{_fds[0], POLLIN, 0}, {_fds[1], POLLIN, 0}};
            // The timeout is what lets the loop look at the stop flag when no traffic comes.
            if (poll(fds, 2, 20) <= 0) {
                continue;
            }
            // Takes at most one datagram from each side per round, so a busy direction can't
            // starve the other.
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0) {
                    continue;
                }
                const ssize_t n = recv(_fds[side], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) {
                    continue;
                }
                // The draw is below 1, so a rate of 0 drops nothing and a rate of 1 drops
                // everything.
                if (chance(_rng) < _dropRate) {
                    ++dropped;
                    continue;
                }
                const int copies = chance(_rng) < _doubleRate ? 2 : 1;
                doubled += static_cast<uint64_t>(copies - 1);
                const int other = 1 - side;
                for (int i = 0; i < copies; ++i) {
                    // Sent from the other side's socket, so the receiving end sees the same
                    // address it sends to itself, and its acks find their way back through the
                    // relay.
                    sendto(_fds[other], buffer.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_ends[other])),
                           sizeof(sockaddr_in));
                }
                ++forwarded;
            }
        }
    }

    const double _dropRate;
    const double _doubleRate;
    // Used only by the relay thread once that runs, so it needs no lock.
    std::mt19937 _rng;
    int _fds[2] = {-1, -1};
    Network::SockAddr _ends[2];
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// One end of the exchange: checks that what arrives is the next number with its own bytes, and counts
// what was delivered.
class CheckingReceiver : public Network::IJsonUdpReceiver
{
public:
    // `peerSalt` is the salt the other end makes its attachments with, not that of this end.
    CheckingReceiver(uint32_t segmentSize, uint32_t peerSalt) : _segmentSize(segmentSize), _peerSalt(peerSalt)
    {}

    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        std::lock_guard lock(_mutex);
        const auto* seq = dynamic_cast<const SeqMsg*>(msg.get());
        // Numbers start at 0, so the count of messages delivered so far is also the number due
        // next.
        if (seq == nullptr || seq->seq != delivered) {
            Problem("delivered out of order");
        }
        ++delivered;
        _changed.notify_all();
    }
    void OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr&) override
    {
        std::lock_guard lock(_mutex);
        const auto* seq = dynamic_cast<const SeqMsg*>(msg.get());
        if (seq == nullptr) {
            Problem("received a message of another type");
        } else if (seq->seq != received) {
            // The order is checked before the bytes, and the counter goes up even after a
            // mismatch, so that WaitFor still finishes and the problem is reported instead of a
            // timeout.
            Problem("received " + std::to_string(seq->seq) + " where " + std::to_string(received) +
                    " was next");
        } else if (msg->GetAttachment() != AttachmentOf(seq->seq, _segmentSize, _peerSalt) ||
                   msg->GetAttachmentSize() != msg->GetAttachment().size()) {
            Problem("received " + std::to_string(seq->seq) + " with other bytes");
        }
        ++received;
        _changed.notify_all();
    }
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override
    {
        error.Silent();
        std::lock_guard lock(_mutex);
        Problem("error: " + std::string(error.GetErrorStr().begin(), error.GetErrorStr().end()));
    }

    // Takes a point in time and not a duration, so that waits on two receivers one after the other
    // share a single limit. False means the limit passed first.
    bool WaitFor(uint32_t count, std::chrono::steady_clock::time_point until)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_until(lock, until, [&] { return received >= count && delivered >= count; });
    }
    std::string FirstProblem()
    {
        std::lock_guard lock(_mutex);
        return _problem;
    }

    // Both counters change under the mutex. Reading them from outside without it is for the time
    // after the connection has stopped.
    uint32_t received = 0;
    uint32_t delivered = 0;

private:
    // Call with the mutex held; locking it again here would deadlock. Only the first text is kept,
    // since one lost message puts every later number out of step.
    void Problem(const std::string& text)
    {
        if (_problem.empty()) {
            _problem = text;
        }
    }

    const uint32_t _segmentSize;
    const uint32_t _peerSalt;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _problem;
};

struct ExchangeResult
{
    // True when both ends had received and delivered everything within the limit. It can be false
    // while `problem` is empty, if all messages arrived but some acks came too late.
    bool complete = false;
    std::string problem;  // empty when every message arrived once, whole and in order
    double seconds = 0;
    uint32_t received[2] = {0, 0};
    Network::ConnectionStatistic stats[2];
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t doubled = 0;
};

// Both ends send `messages` numbered messages at once; each waits for all of the other's.
inline ExchangeResult RunLossyExchange(uint32_t messages, double dropRate, double doubleRate, unsigned seed,
                                       std::chrono::seconds limit)
{
    constexpr uint32_t kSegmentSize = 1300;
    ExchangeResult result;
    // The reactor, relay, factory and receivers are declared before the ends, so that they outlive
    // them on every return, the early one included.
    Network::NetManager reactor(L"JsonUdpLossy", true, false);
    LossyRelay relay(dropRate, doubleRate, seed);
    SeqFactory factory;
    // The salts are crossed: end 0 sends with salt 1 and end 1 with salt 2, so receiver 0 has to
    // expect 2.
    CheckingReceiver receivers[2] = {{kSegmentSize, 2}, {kSegmentSize, 1}};
    std::shared_ptr<Network::IJsonUdpConnect> ends[2];
    Network::SockAddr hosts[2];
    for (int side = 0; side < 2; ++side) {
        ends[side] = Network::JsonUdpFactory::CreateJsonUdpConnect({side == 0 ? L"End0" : L"End1"}, reactor);
        Network::JsonUdpConnectInfo info;
        info.Receiver = &receivers[side];
        info.MsgFactory = &factory;
        info.DefaultSendAddr = relay.AddrFor(side);
        // No limit on attempts, so a lost datagram only delays its message and never fails it. The
        // short timeout below keeps those delays small.
        info.SendAttempts = 0;
        info.AckTimeoutMs = 5;
        info.SegmentSize = kSegmentSize;
        ErrInfo started;
        // The port may be taken by the time the end binds it, so each attempt asks for a port
        // again and repeats Init with it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            info.HostAddr =
                Network::SockAddr(L"127.0.0.1", test_ports::ProcessPort(test_ports::Protocol::Udp));
            ends[side]->Init(info);
            started = ends[side]->Start();
            if (started.IsOk()) {
                break;
            }
            started.Silent();
        }
        if (!started.IsOk()) {
            result.problem = "can not start an end";
            return result;
        }
        hosts[side] = info.HostAddr;
    }
    // Needs the addresses of both ends, so it can't start any earlier. Nothing is lost by that, as
    // the senders start later still.
    relay.Start(hosts[0], hosts[1]);

    const auto begin = std::chrono::steady_clock::now();
    std::thread senders[2];
    for (int side = 0; side < 2; ++side) {
        // `side` is captured by value because the loop changes it while the thread runs. The rest
        // is captured by reference and outlives the threads, which are joined below.
        senders[side] = std::thread([&, side] {
            for (uint32_t seq = 0; seq < messages; ++seq) {
                auto msg = std::make_shared<SeqMsg>(seq);
                msg->SetAttachment(AttachmentOf(seq, kSegmentSize, static_cast<uint32_t>(side + 1)));
                // The empty address stands for the default one, which is the relay's socket for
                // this side.
                ends[side]->Send(msg, Network::SockAddr());
            }
        });
    }
    const auto until = begin + limit;
    // If the first wait runs out, the second is skipped; the limit has passed for both anyway.
    result.complete = receivers[0].WaitFor(messages, until) && receivers[1].WaitFor(messages, until);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (auto& sender : senders) {
        sender.join();
    }
    // Late repeats may still be on their way: stop the ends first, then count.
    for (int side = 0; side < 2; ++side) {
        ends[side]->Stop();
        result.stats[side] = ends[side]->Statistics();
        // Read without the lock, which is why the end is stopped first.
        result.received[side] = receivers[side].received;
        if (result.problem.empty()) {
            result.problem = receivers[side].FirstProblem();
        }
    }
    relay.Stop();
    result.forwarded = relay.forwarded;
    result.dropped = relay.dropped;
    result.doubled = relay.doubled;
    // Mostly reached when the limit ran out. A problem found earlier is kept, as it says more than
    // a wrong count.
    if (result.problem.empty() && (result.received[0] != messages || result.received[1] != messages)) {
        result.problem = "not every message arrived";
    }
    return result;
}

}  // namespace jsonudp_lossy
