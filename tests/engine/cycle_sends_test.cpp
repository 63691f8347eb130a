// The audio cycle's UDP sends go out together at the end of each cycle: none leaves while the cycle still
// runs, and every one has left when Execute returns.
#include "engine_test_support.h"
#include "rtp_relay_support.h"

#include "net/iudp_sock.h"
#include "net/net_manager.h"
#include "net/udp_send_batch.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

using namespace engine_test;

namespace {

// A datagram waiting at the peer, without waiting for one.
bool Waiting(const proxy_test::UdpSocket& peer)
{
    char byte;
    return recv(peer.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// The first sample of the next datagram, or -1 when none comes within 5 s.
float Receive(const proxy_test::UdpSocket& peer)
{
    pollfd ready{peer.Fd(), POLLIN, 0};
    float value = -1;
    if (poll(&ready, 1, 5000) != 1 || recv(peer.Fd(), &value, sizeof value, 0) != sizeof value) {
        return -1;
    }
    return value;
}

// A destination that sends the first sample of every block it is given, and notes how the send went.
class SendingSink : public RampSink
{
public:
    SendingSink(Core::IServiceBrain& brain, std::shared_ptr<Network::IUdpSock> sock,
                const proxy_test::UdpSocket& peer)
        : RampSink(brain), _sock(std::move(sock)), _peer(peer), _to(L"127.0.0.1", peer.Port())
    {}

    ErrInfo PutAudio(const media::AudioBufferPtr& block) override
    {
        _sock->Send(reinterpret_cast<const char*>(block->GetMemoryPtr()), sizeof(float), _to);
        batched = Network::UdpSendBatch::Current() != nullptr;
        leftInCycle = Waiting(_peer);
        return RampSink::PutAudio(std::move(block));
    }

    bool batched = false;
    bool leftInCycle = false;

private:
    std::shared_ptr<Network::IUdpSock> _sock;
    const proxy_test::UdpSocket& _peer;
    const Network::SockAddr _to;
};

}  // namespace

TEST(AudioCycle, SendsLeaveTogetherWhenTheCycleEnds)
{
    Network::NetManager reactor(L"CycleSends", true, false);
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(Network::UdpSockInfo()).IsOk());
    proxy_test::UdpSocket peer;
    const Network::SockAddr to(L"127.0.0.1", peer.Port());
    {
        // The kernel may refuse io_uring (a seccomp filter): then sends leave one by one, as they did.
        Network::UdpSendBatch probe;
        const Network::UdpSendBatch::Scope scope(probe);
        const float probeSample = 0.5f;
        ASSERT_TRUE(sock->Send(reinterpret_cast<const char*>(&probeSample), sizeof probeSample, to).IsOk());
        if (!probe.IsActive()) {
            GTEST_SKIP() << "io_uring is not available here";
        }
    }
    ASSERT_EQ(Receive(peer), 0.5f);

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
        EXPECT_EQ(Receive(peer), first) << "cycle " << cycle;
    }
    EXPECT_EQ(sink->blocks.load(), 3u);
    rig.mixer->Stop();
    sock->Close();
}
