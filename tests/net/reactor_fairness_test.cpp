#include "net/itcp_sock.h"
#include "net_test_support.h"
#include "tcp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace net_test;

namespace {

class CountingUdp : public Network::IUdpReceiver
{
public:
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet>,
                            const Network::SockAddr&) override
    {
        std::lock_guard lock(_mutex);
        ++_datagrams;
        _changed.notify_all();
    }
    void OnError(Network::IUdpSock*, ErrInfo) override {}

    // The count once it reached the target or the time ran out.
    uint64_t WaitFor(uint64_t target, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, timeout, [&] { return _datagrams >= target; });
        return _datagrams;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    uint64_t _datagrams = 0;
};

// Looks at every byte it gets, as a parser would.
class ReadingTcp : public Network::ITcpSockManager
{
public:
    void OnConnect(Network::ITcpSock*) override { connected = true; }
    void OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>& packet) override
    {
        unsigned sum = 0;
        for (size_t i = 0; i < packet->GetDataSize(); ++i)
            sum += static_cast<unsigned char>(packet->GetDataPtr()[i]);
        checksum.fetch_add(sum, std::memory_order_relaxed);
        bytes.fetch_add(packet->GetDataSize(), std::memory_order_relaxed);
    }
    void OnError(Network::ITcpSock*, const ErrInfo&) override {}

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<unsigned> checksum{0};
};

}  // namespace

TEST(ReactorFairness, UdpStreamKeepsItsRateWhileTcpPeersFlood)
{
    Network::NetManager reactor(L"Fair", true, false);
    auto udpOwner = std::make_shared<CountingUdp>();
    auto udp = reactor.CreateUdpSock();
    const uint16_t udpPort = FreeUdpPort();
    ASSERT_TRUE(udp->Open(ReceivingInfo(udpPort, udpOwner)).IsOk());

    // Two connections whose peers write as fast as loopback takes it.
    constexpr int kFlooders = 2;
    const int server = nettest::RawListen();
    std::vector<std::shared_ptr<ReadingTcp>> tcpOwners;
    std::vector<std::shared_ptr<Network::ITcpSock>> tcpSocks;
    std::vector<int> peers;
    for (int i = 0; i < kFlooders; ++i) {
        auto owner = std::make_shared<ReadingTcp>();
        auto sock = reactor.CreateTcpSock();
        Network::TcpSockInfo info;
        info.remoteAddr = Network::SockAddr(L"127.0.0.1", nettest::LocalPort(server));
        info.sockManager = owner;
        ASSERT_TRUE(sock->Open(info).IsOk());
        peers.push_back(accept(server, nullptr, nullptr));
        ASSERT_GE(peers.back(), 0);
        tcpOwners.push_back(owner);
        tcpSocks.push_back(sock);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int peer : peers) {
        flooders.emplace_back([&stop, peer] {
            const std::string block(65536, 'q');
            while (!stop.load())
                send(peer, block.data(), block.size(), MSG_NOSIGNAL);
        });
    }

    // One datagram a millisecond for a second and a half, while the flood goes on.
    const auto start = std::chrono::steady_clock::now();
    PlainUdp sender;
    const std::string payload(200, 'u');
    uint64_t sent = 0;
    for (auto next = start; next < start + 1500ms; next += 1ms) {
        std::this_thread::sleep_until(next);
        sender.SendTo(udpPort, payload);
        ++sent;
    }
    // A starved socket loses datagrams once its buffer is full; a slow machine (sanitizers, two cores
    // shared with other tests) may only deliver them late, so the flood goes on while the last ones come.
    const uint64_t delivered = udpOwner->WaitFor(sent, 2000ms);
    uint64_t flooded = 0;
    for (const auto& owner : tcpOwners)
        flooded += owner->bytes.load();
    stop.store(true);
    for (int peer : peers)
        shutdown(peer, SHUT_RDWR);
    for (auto& flooder : flooders)
        flooder.join();
    for (int peer : peers)
        close(peer);
    close(server);

    EXPECT_GE(delivered * 10, sent * 9) << "sent " << sent << ", delivered " << delivered;
    EXPECT_GT(flooded, 10u * 65536u) << "the TCP peers hardly flooded";
    std::printf("fairness: udp sent %llu, delivered %llu; tcp bytes read %llu\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(flooded));
}
