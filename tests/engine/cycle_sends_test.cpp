// The audio cycle's UDP sends go out together at the end of each cycle: none leaves while the cycle still
// runs, and every one has left when Execute returns.
#include "engine_test_support.h"

#include "net/iudp_sock.h"
#include "net/net_manager.h"
#include "net/udp_send_batch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace engine_test;

namespace {

// A bound loopback socket that waits at most 5 s for a datagram.
class Peer
{
public:
    Peer()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        _port = ntohs(addr.sin_port);
        timeval tv{5, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    Network::SockAddr Addr() const { return Network::SockAddr(L"127.0.0.1", _port); }
    bool Waiting() const
    {
        char byte;
        return recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }
    // The next datagram's first sample, or -1 after the timeout.
    float Receive() const
    {
        float value = -1;
        return recv(_fd, &value, sizeof value, 0) == sizeof value ? value : -1;
    }

private:
    int _fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t _port = 0;
};

// A destination that sends the first sample of every block it is given, and notes how the send went.
class SendingSink : public RampSink
{
public:
    SendingSink(Core::IServiceBrain& brain, std::shared_ptr<Network::IUdpSock> sock, const Peer& peer)
        : RampSink(brain), _sock(std::move(sock)), _peer(peer)
    {}

    ErrInfo PutAudio(media::AudioBufferPtr block) override
    {
        _sock->Send(reinterpret_cast<const char*>(block->GetMemoryPtr()), sizeof(float), _peer.Addr());
        batched = Network::UdpSendBatch::Current() != nullptr;
        leftInCycle = _peer.Waiting();
        return RampSink::PutAudio(std::move(block));
    }

    bool batched = false;
    bool leftInCycle = false;

private:
    std::shared_ptr<Network::IUdpSock> _sock;
    const Peer& _peer;
};

}  // namespace

TEST(AudioCycle, SendsLeaveTogetherWhenTheCycleEnds)
{
    Network::NetManager reactor(L"CycleSends", true, false);
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(Network::UdpSockInfo()).IsOk());
    Peer peer;
    {
        // The kernel may refuse io_uring (a seccomp filter): then sends leave one by one, as they did.
        Network::UdpSendBatch probe;
        const Network::UdpSendBatch::Scope scope(probe);
        ASSERT_TRUE(sock->Send("probe", 5, peer.Addr()).IsOk());
        if (!probe.IsActive()) {
            GTEST_SKIP() << "io_uring is not available here";
        }
    }
    ASSERT_EQ(peer.Receive(), *reinterpret_cast<const float*>("probe"));

    MixerRig rig;
    std::shared_ptr<SendingSink> sink;
    quillon::DriverFactory factory;
    factory.AddKind(ServiceType::Generator, [](const quillon::DriverFactoryArgs& args) {
        return std::make_shared<RampSource>(args.brain);
    });
    factory.AddKind(ServiceType::RtpProxy, [&](const quillon::DriverFactoryArgs& args) {
        sink = std::make_shared<SendingSink>(args.brain, sock, peer);
        return sink;
    });
    rig.mixer = std::make_unique<quillon::Mixer>(*rig.brain, nullptr, rig.worker, std::move(factory));
    rig.StoreAppConfig();
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    ASSERT_TRUE(sink);

    for (int cycle = 0; cycle < 3; ++cycle) {
        const auto first = static_cast<float>(sink->framesSeen.load());
        rig.mixer->Execute();
        EXPECT_TRUE(sink->batched);
        EXPECT_FALSE(sink->leftInCycle);
        EXPECT_EQ(Network::UdpSendBatch::Current(), nullptr);
        // Here without another cycle: the batch went out before Execute returned.
        EXPECT_EQ(peer.Receive(), first) << "cycle " << cycle;
    }
    EXPECT_EQ(sink->blocks.load(), 3u);
    rig.mixer->Stop();
    sock->Close();
}
