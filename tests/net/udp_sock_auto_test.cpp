/*
 * Checks how a UDP socket behaves when its port is busy: the failed open leaves a request pending,
 * which ends when the port is free and bound, or when the socket is closed. Both tests hold the
 * port with a plain socket to force the failure, then tell the states apart by error text, the
 * reopen flag and the underlying socket pointer.
 */
#include "net/udp_sock_auto.h"
#include "net_test_support.h"

#include <gtest/gtest.h>

using namespace net_test;
using Network::NetManager;
using Network::UdpSockAuto;

namespace {

bool Contains(const std::wstring& text, const std::wstring& part)
{
    return text.find(part) != std::wstring::npos;
}

}  // namespace

TEST(UdpSockAuto, ReopensABusyPortSoonAfterItIsFreed)
{
    NetManager reactor(L"Auto", true, false);
    auto blocker = std::make_unique<PlainUdp>();
    const uint16_t port = blocker->Port();
    auto receiver = std::make_shared<Receiver>();
    auto sock = UdpSockAuto::Create(reactor);

    const ErrInfo first = sock->Open(ReceivingInfo(port, receiver));
    EXPECT_TRUE(Contains(first.GetErrorStr(), L"bind() has failed")) << first.GetErrorStr();
    EXPECT_TRUE(sock->IsReopenRequested());
    EXPECT_EQ(sock->GetUdpSockPtr(), nullptr);
    // With a request pending, another Open is refused with its own error instead of the bind
    // failure seen above.
    const ErrInfo second = sock->Open(ReceivingInfo(port, receiver));
    EXPECT_TRUE(Contains(second.GetErrorStr(), L"UdpSockAuto(")) << second.GetErrorStr();
    EXPECT_TRUE(Contains(second.GetErrorStr(), L"Open() - Reopen already requested"));
    EXPECT_TRUE(Contains(sock->Send("x", 1, blocker->Addr()).GetErrorStr(), L"Send() - socket not opened"));

    blocker.reset();
    const auto freed = std::chrono::steady_clock::now();
    // The reopened socket shows itself by receiving; poke it until it does.
    PlainUdp peer;
    // Pings sent before the port is bound again are lost, so one goes out after each empty 20 ms
    // wait. The 10 s cap exceeds the 7.5 s limit below, so a late reopening fails on time and a
    // missing one cannot hang the test.
    while (!receiver->WaitDatagrams(1, 20ms) && std::chrono::steady_clock::now() - freed < 10s) {
        peer.SendTo(port, "ping");
    }
    EXPECT_LE(std::chrono::steady_clock::now() - freed,
              7500ms);  // one retry pass of 5 s, with slack for loaded machines
    ASSERT_FALSE(receiver->Datagrams().empty());
    EXPECT_FALSE(sock->IsReopenRequested());
    ASSERT_NE(sock->GetUdpSockPtr(), nullptr);
    EXPECT_TRUE(sock->Send("pong", 4, peer.Addr()).IsOk());
    EXPECT_EQ(peer.Receive(), "pong");
}

TEST(UdpSockAuto, CloseCancelsAPendingReopening)
{
    NetManager reactor(L"AutoClose", true, false);
    // Stays alive to the end, so every bind to its port fails.
    PlainUdp blocker;
    auto receiver = std::make_shared<Receiver>();
    auto sock = UdpSockAuto::Create(reactor);
    EXPECT_FALSE(sock->Open(ReceivingInfo(blocker.Port(), receiver)).IsOk());
    EXPECT_TRUE(sock->IsReopenRequested());
    sock->Close();
    EXPECT_FALSE(sock->IsReopenRequested());
    // Closed, not waiting: a new Open is tried at once instead of refused.
    const ErrInfo again = sock->Open(ReceivingInfo(blocker.Port(), receiver));
    EXPECT_TRUE(Contains(again.GetErrorStr(), L"bind() has failed")) << again.GetErrorStr();
    EXPECT_TRUE(sock->TryOpen() == false);
    sock->Close();
    EXPECT_TRUE(sock->TryOpen());  // nothing left to do: the opener drops the entry
    // True from TryOpen therefore does not imply an open socket.
    EXPECT_EQ(sock->GetUdpSockPtr(), nullptr);
}
