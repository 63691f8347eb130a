#pragma once

#include "json_tcp_test_support.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace jsontcp_test {

// A started manager listening on 127.0.0.1 (plain, or TLS when the parameter is true) and peers written
// in the test that connect to it.
class LinkTest : public ::testing::TestWithParam<bool>
{
protected:
    // Made on first use: only the TLS cases pay for the openssl runs.
    static const TestCertificates& Certs()
    {
        static const TestCertificates certs;
        return certs;
    }

    void SetUp() override
    {
        if (Tls()) {
            ASSERT_TRUE(Certs().ok) << "openssl could not make the test certificates";
            ASSERT_TRUE(Certs().Install());
        }
        Init({});
        ASSERT_TRUE(manager->Start().IsOk());
        ASSERT_TRUE(manager->StartListen(Network::SockAddr(L"127.0.0.1", 0), Tls()).IsOk());
        port = manager->GetListenAddr().GetPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        manager->Stop();
        // A callback that was still running may hold the last references to the manager and its
        // connections; with the reactor joined they are dropped before the pipes and the receiver go.
        reactor->Stop();
        manager.reset();
        receiver.Clear();
    }

    bool Tls() const { return GetParam(); }

    void Init(Network::JsonTcpManagerInfo info)
    {
        info.receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
    }

    // Connects one more peer and returns the manager's connection for it.
    std::shared_ptr<Network::IJsonTcpConnect> Link(std::unique_ptr<Peer>& peer)
    {
        const size_t before = receiver.Count("accept");
        peer = Peer::Connect(port, Tls());
        EXPECT_NE(peer, nullptr);
        if (!peer || !receiver.WaitFor([&] { return CountLocked("accept") > before; }))
            return nullptr;
        return Accepted(before);
    }
    std::shared_ptr<Network::IJsonTcpConnect> Accepted(size_t index)
    {
        size_t seen = 0;
        const auto events = receiver.Get(receiver.events);
        const auto connects = receiver.Get(receiver.connects);
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i] == "accept" && seen++ == index)
                return connects[i];
        }
        return nullptr;
    }

    // Writes bytes and waits until the connection has taken them in as at least one chunk of its own.
    static void WriteConsumed(Peer& peer, Network::IJsonTcpConnect& connect, const std::string& bytes)
    {
        const uint64_t before = connect.GetLastRecvTimeStamp();
        peer.Write(bytes);
        EXPECT_TRUE(WaitUntil([&] { return connect.GetLastRecvTimeStamp() != before; }));
    }

    std::unique_ptr<Network::INetManager> reactor{
        Network::NetFactory::CreateNetManager(L"JsonTcpTest", true, 0, false)};
    Network::PacketPipeManager pipes;
    RecordingReceiver receiver;
    std::shared_ptr<Network::IJsonTcpManager> manager{
        Network::JsonTcpFactory::CreateJsonTcpManager({L"Test"}, 7, *reactor, nullptr)};
    uint16_t port = 0;

private:
    // Called under the receiver's lock, from its wait.
    size_t CountLocked(const std::string& event) const
    {
        size_t n = 0;
        for (const auto& e : receiver.events)
            n += e == event ? 1 : 0;
        return n;
    }
};

inline std::string TransportName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Tls" : "Plain";
}

}  // namespace jsontcp_test
