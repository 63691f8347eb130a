/*
 * Runs TCP sockets and listeners against plain peers and checks the bytes, the order of events and
 * the error texts that reach their owners. Most tests use the fixture's running reactor, which
 * calls the owners from its own thread, so the test waits on a RecordingOwner or AcceptingOwner
 * before it checks results. Two tests instead wrap one end of a socketpair in a TcpSock on a
 * reactor that does not run, so that nothing drains the send queue behind their back. The last
 * test uses a pool of two reactors to have accepting and reading happen on different threads.
 */
#include "net/base_sock.h"
#include "net/net_manager.h"
#include "net/net_manager_multi.h"
#include "net/tcp_listen_sock.h"
#include "net/tcp_sock.h"
#include "tcp_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Network;
using namespace nettest;

namespace {

// googletest builds the fixture anew for each test, so no sockets or reactor state carry over from
// one to the next.
class TcpSockTest : public ::testing::Test
{
protected:
    std::unique_ptr<INetManager> _reactor{NetFactory::CreateNetManager(L"TcpTest", true, 0, false)};

    // Success here only means that the connection attempt has started. Whether it is established
    // or refused reaches the owner later, so callers wait for owner->connects or owner->errors.
    std::shared_ptr<ITcpSock> Connect(const std::shared_ptr<RecordingOwner>& owner, int port,
                                      bool noDelay = false)
    {
        auto sock = _reactor->CreateTcpSock();
        TcpSockInfo info;
        info.remoteAddr = SockAddr(L"127.0.0.1", port);
        info.sockManager = owner;
        info.noDelay = noDelay;
        ErrInfo opened = sock->Open(info);
        EXPECT_TRUE(opened.IsOk()) << opened.GetErrorText();
        return sock;
    }

    std::shared_ptr<ITcpListenSock> Listen(const std::shared_ptr<AcceptingOwner>& owner, int& port,
                                           bool noDelay = false)
    {
        auto listener = _reactor->CreateTcpListenSock();
        TcpListenSockInfo info;
        info.localAddr = SockAddr(L"127.0.0.1", 0);
        info.owner = owner;
        info.noDelay = noDelay;
        ErrInfo opened = listener->Open(info);
        EXPECT_TRUE(opened.IsOk()) << opened.GetErrorText();
        // Port 0 lets the kernel choose a free port, so the real number has to be read back from
        // the bound handle once Open has succeeded.
        port = LocalPort(std::dynamic_pointer_cast<BaseSock>(listener)->GetSystemHandle());
        return listener;
    }
};

TEST_F(TcpSockTest, LargeSendsArriveWholeInChunksOfTheConfiguredSize)
{
    const int server = RawListen();
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = Connect(owner, LocalPort(server));
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_TRUE(owner->WaitFor([&] { return owner->connects == 1; }));
    EXPECT_EQ(sock->GetConnectState(), ITcpSock::Connected);

    const std::string out = Pattern(20000);
    ASSERT_TRUE(sock->Send(out.data(), out.size()).IsOk());
    EXPECT_EQ(ReadExactly(peer, out.size()), out);

    // Dropping five bytes and adding a tail of five keeps the length at 20000 (19995 + 5) but
    // shifts the pattern against the one sent the other way.
    const std::string in = Pattern(20000).substr(5) + "tail!";
    WriteAll(peer, in);
    ASSERT_TRUE(owner->WaitFor([&] { return owner->data.size() >= in.size(); }));
    EXPECT_EQ(owner->Get(owner->data), in);
    // How the stream is split depends on what each read finds, so only the upper limit of a chunk
    // can be checked.
    for (size_t chunk : owner->Get(owner->chunks))
        EXPECT_LE(chunk, 8192u);
    close(peer);
    close(server);
}

TEST_F(TcpSockTest, SendIsCutIntoPacketsOfTheSendChunkSize)
{
    // An accepted connection on a reactor that is not running keeps what is queued.
    std::unique_ptr<INetManager> idle{NetFactory::CreateNetManager(L"Idle", false, 0, false)};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The TcpSock takes over pair[0] and closes it in Close(); the test closes only pair[1].
    auto sock = std::make_shared<TcpSock>(dynamic_cast<INetManagerImpl&>(*idle), pair[0], TcpSockInfo{});
    const std::string out = Pattern(20000);
    ASSERT_TRUE(sock->Send(out.data(), out.size()).IsOk());
    EXPECT_EQ(sock->GetQueueSize(), 3u);  // 8192 + 8192 + 3616
    // A send of zero bytes succeeds but must not queue an empty packet, so the count stays at 3.
    ASSERT_TRUE(sock->Send(out.data(), 0).IsOk());
    EXPECT_EQ(sock->GetQueueSize(), 3u);
    sock->Close();
    close(pair[1]);
}

TEST_F(TcpSockTest, SendBeforeConnectingOrAfterCloseIsRefused)
{
    auto sock = _reactor->CreateTcpSock();
    EXPECT_EQ(sock->GetConnectState(), ITcpSock::Disconnected);
    // A refused send leaves nothing in the queue, and its error is marked silent.
    ErrInfo refused = sock->Send(std::make_shared<Packet>(4));
    EXPECT_EQ(refused.GetErrorStr(), L"TCP send failure : Socket is not open");
    EXPECT_TRUE(refused.IsSilent());
    EXPECT_EQ(sock->GetQueueSize(), 0u);

    TcpSockInfo noAddress;
    EXPECT_EQ(sock->Open(noAddress).GetErrorStr(), L"outgoing TCP connection: undefined address");
}

TEST_F(TcpSockTest, RefusedConnectReachesTheOwnerAsAnError)
{
    // Listening and closing again gives a port number on which nothing listens, so the connection
    // attempt is refused.
    const int closed = RawListen();
    const int port = LocalPort(closed);
    close(closed);
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = Connect(owner, port);
    ASSERT_TRUE(owner->WaitFor([&] { return !owner->errors.empty(); }));
    EXPECT_EQ(owner->Get(owner->errors).front(), L"NetManager: non-blocking connect() failure");
    // The failed socket closes itself rather than being reported as connected later.
    EXPECT_FALSE(owner->WaitFor([&] { return owner->connects > 0; }, 100ms));
    sock->Close();
}

TEST_F(TcpSockTest, DataSentJustBeforeThePeerClosesIsDeliveredBeforeTheClose)
{
    // Repeated, because whether the data and the FIN arrive in one readiness report depends on timing.
    const int server = RawListen();
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_shared<RecordingOwner>();
        auto sock = Connect(owner, LocalPort(server));
        const int peer = accept(server, nullptr, nullptr);
        ASSERT_TRUE(owner->WaitFor([&] { return owner->connects == 1; }));
        const std::string last = Pattern(3000 + static_cast<size_t>(round));
        WriteAll(peer, last);
        // The peer has no unread data, so closing it ends the stream with a FIN after the bytes;
        // unread input would cause a reset, which could discard them.
        close(peer);
        ASSERT_TRUE(owner->WaitFor([&] { return !owner->closes.empty(); })) << round;
        // There is no separate wait for the data: once the close has been reported, every byte
        // must already have been delivered.
        EXPECT_EQ(owner->Get(owner->data), last) << round;
        const auto events = owner->Get(owner->events);
        EXPECT_EQ(events.back(), "close") << round;
        const std::wstring text = owner->Get(owner->closes).front();
        // Either text is right, depending on how the reactor notices the end of the stream.
        EXPECT_TRUE(text == L"TCP socket disconnected" ||
                    text == L"TCP socket disconnected; read shutdown detected")
            << round;
    }
    close(server);
}

TEST_F(TcpSockTest, ListenerHandsConnectionsToItsOwnerAndClosesRefusedOnes)
{
    auto owner = std::make_shared<AcceptingOwner>();
    int port = 0;
    auto listener = Listen(owner, port);

    const int client = RawConnect(port);
    ASSERT_TRUE(owner->WaitForOwners(1));
    // The accepting owner echoes unless told otherwise, so the reply shows that the accepted
    // socket both reads and writes.
    WriteAll(client, "ping");
    EXPECT_EQ(ReadExactly(client, 4), "ping");

    owner->refuse = true;
    // The kernel completes the handshake before the owner is asked, so the client still connects
    // and sees the refusal only as an end of stream.
    const int refused = RawConnect(port);
    ASSERT_TRUE(WaitReadable(refused, 5000ms));
    char byte;
    EXPECT_EQ(recv(refused, &byte, 1, 0), 0);  // closed by the listener
    EXPECT_EQ(owner->Offers(), 2);
    close(refused);
    close(client);
    listener->Close();
}

TEST_F(TcpSockTest, ListenerOpenFailuresCarryTheirTexts)
{
    auto owner = std::make_shared<AcceptingOwner>();
    auto listener = _reactor->CreateTcpListenSock();
    TcpListenSockInfo info;
    info.owner = owner;
    EXPECT_EQ(listener->Open(info).GetErrorStr(), L"server socket: undefined local address for listening");

    const int busy = RawListen();
    const int port = LocalPort(busy);
    info.localAddr = SockAddr(L"127.0.0.1", port);
    // The same listener is opened again after its first failure, this time on a port that busy
    // already holds.
    ErrInfo inUse = listener->Open(info);
    const std::wstring expected = L": TCP server socket -1 (";
    EXPECT_NE(inUse.GetErrorStr().find(expected), std::wstring::npos) << inUse.GetErrorText();
    EXPECT_NE(
        inUse.GetErrorStr().find(L"bind() has failed; host = \"127.0.0.1:" + std::to_wstring(port) + L"\""),
        std::wstring::npos);
    EXPECT_EQ(inUse.GetErrorCode(), static_cast<uint32_t>(EADDRINUSE));
    // A failed bind must not leave the new descriptor open in the listener.
    EXPECT_FALSE(std::dynamic_pointer_cast<BaseSock>(listener)->IsHandleValid());
    close(busy);
}

TEST_F(TcpSockTest, ListenerPausesWhileOutOfDescriptorsAndAcceptsAfterwards)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe; without free descriptors they report
    // every virtual call as invalid.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    auto owner = std::make_shared<AcceptingOwner>();
    int port = 0;
    auto listener = Listen(owner, port);
    auto* tcpListener = dynamic_cast<TcpListenSock*>(listener.get());

    // A descriptor another thread of the process frees meanwhile (a log or pool thread closing a file)
    // lets one accept through: the filler takes back what it can, and a client that got in anyway is
    // followed by the next.
    std::vector<int> clients;
    // The client sockets are created while descriptors are still available; connecting them later
    // needs no new ones.
    for (int i = 0; i < 4; ++i)
        clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // Use up every descriptor, so that accept() fails with EMFILE.
    std::vector<int> filler;
    const auto fill = [&filler] {
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            filler.push_back(fd);
    };
    // Lowering only the soft limit keeps the filling short, and it can be raised again without
    // privileges because the hard limit stays as it was.
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    fill();
    sockaddr_in a = Loopback(port);
    bool paused = false;
    int connected = 0;
    // A connection completes in the listen backlog even when accept() cannot get a descriptor. If
    // client 1 slips in, Offers() reaches 1, the inner loop ends and client 2 tries; otherwise the
    // loop ends with the pause or after 5 s.
    for (size_t c = 0; c < clients.size() && !paused; ++c) {
        ASSERT_EQ(connect(clients[c], reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ++connected;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!paused && owner->Offers() < connected && std::chrono::steady_clock::now() < deadline) {
            fill();
            paused = tcpListener->IsAcceptPaused();
            if (!paused)
                std::this_thread::sleep_for(2ms);  // polling a flag the reactor sets; no event exists for it
        }
    }
    EXPECT_TRUE(paused);
    // Freeing the descriptors lets the listener resume. Every client that connected, including the
    // one left waiting in the backlog, must then get its owner.
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(owner->WaitForOwners(static_cast<size_t>(connected)));
    for (int client : clients)
        close(client);
    listener->Close();
}

// Asks the kernel rather than the socket's own settings. A set option is only promised to be
// nonzero, so callers compare with 0, and -1 remains if the query fails.
int NoDelayOf(const ITcpSock& sock)
{
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(dynamic_cast<const BaseSock&>(sock).GetSystemHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
    return value;
}

TEST_F(TcpSockTest, NoDelayIsSetOnConnectAndAcceptOnlyWhenAsked)
{
    for (const bool noDelay : {false, true}) {
        auto acceptor = std::make_shared<AcceptingOwner>();
        int accepted = -1;
        // The option is read while the owner is being offered the connection, so it must already
        // be set by then. WaitForOwners below keeps the test from reading the result too early.
        acceptor->onOffer = [&](const std::shared_ptr<ITcpSock>& sock) { accepted = NoDelayOf(*sock); };
        int port = 0;
        auto listener = Listen(acceptor, port, noDelay);
        auto owner = std::make_shared<RecordingOwner>();
        auto sock = Connect(owner, port, noDelay);
        // No wait for the connection comes first, so the option has to be in place when Open
        // returns.
        EXPECT_EQ(NoDelayOf(*sock) != 0, noDelay);
        ASSERT_TRUE(acceptor->WaitForOwners(1));
        EXPECT_EQ(accepted != 0, noDelay);
        EXPECT_EQ(sock->GetTcpSockInfo().noDelay, noDelay);
        sock->Close();
        listener->Close();
    }
}

std::shared_ptr<Packet> PacketOf(const std::string& bytes)
{
    auto packet = std::make_shared<Packet>(bytes.size());
    packet->Append(bytes.data(), bytes.size());
    return packet;
}

TEST_F(TcpSockTest, PartlyWrittenPacketStaysWholeForOthersThatShareIt)
{
    // A reactor that does not run: the test drives the writes. The peer reads a little between passes, so
    // that the kernel takes a part of the large packet at each one.
    std::unique_ptr<INetManager> idle{NetFactory::CreateNetManager(L"Idle", false, 0, false)};
    auto& reactor = dynamic_cast<INetManagerImpl&>(*idle);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto sock = std::make_shared<TcpSock>(reactor, pair[0], TcpSockInfo{});
    // With no reactor thread at work, the test registers the socket and announces it as open
    // itself before it feeds in write events.
    reactor.AddSocketToService(sock);
    ASSERT_TRUE(reactor.NotifySocketOpened(*sock));
    // A body of 1048576 bytes is meant to exceed what the kernel takes in one write, so that it
    // leaves in parts.
    const std::string head = "head", body = Pattern(1 << 20);
    auto shared = PacketOf(body);
    ASSERT_TRUE(sock->Send(PacketOf(head)).IsOk());
    ASSERT_TRUE(sock->Send(shared).IsOk());
    std::string received;
    std::vector<char> buffer(48 * 1024);
    int partial = 0;
    // At most 49152 of the 1048580 bytes are read per pass, so at least 22 passes are needed; the
    // limit of 1000 stops the loop if progress stalls.
    for (int pass = 0; pass < 1000 && received.size() < head.size() + body.size(); ++pass) {
        sock->HandleSocketEvents(kFdWrite);
        // A queue of one means that the head has gone and the large packet is still waiting to be
        // finished.
        partial += sock->GetQueueSize() == 1;
        // Checked after every pass: progress through a packet must be kept outside it, since
        // trimming it would change what its other holders see.
        ASSERT_EQ(shared->GetDataSize(), body.size());
        ASSERT_EQ(std::memcmp(shared->GetDataPtr(), body.data(), body.size()), 0);
        // One thread drives both ends, so a blocking read on an empty socket would hang the test.
        const ssize_t n = recv(pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer.data(), static_cast<size_t>(n));
    }
    // Makes sure that the large packet really stayed queued over several passes; otherwise the
    // checks above would prove little.
    EXPECT_GT(partial, 1);
    EXPECT_EQ(received.size(), head.size() + body.size());
    EXPECT_TRUE(received == head + body);
    sock->Close();
    close(pair[1]);
}

// The byte groups are 100 * 8192 + 5 = 819205 bytes long, which makes 101 chunks with 5 bytes in
// the last. The echo is off so that traffic flows in one direction only.
TEST_F(TcpSockTest, GroupsSentFromSeveralThreadsAtOnceArriveWhole)
{
    auto acceptor = std::make_shared<AcceptingOwner>();
    acceptor->echo = false;
    int port = 0;
    auto listener = Listen(acceptor, port);
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = Connect(owner, port);
    ASSERT_TRUE(owner->WaitFor([&] { return owner->connects == 1; }));
    // Owner(0) exists only once the connection has been accepted, which can come after the client
    // side reports its connect.
    ASSERT_TRUE(acceptor->WaitForOwners(1));
    // Bytes cut into more chunks than one queue operation takes, and arrays of packets.
    ExpectGroupsArriveWhole(
        *sock, *acceptor->Owner(0),
        {{"bytes", 100 * 8192 + 5, SendAsBytes}, {"packets", 3000, SendAsOneBytePackets}});
    sock->Close();
    listener->Close();
}

TEST(TcpListenSockPool, DataAndCloseThatArriveWhileTheOwnerIsOfferedTheConnectionReachIt)
{
    // The accepted connection goes to the other, less loaded reactor of the pool, whose thread serves it
    // while the listener's thread is still in the owner's OnAccept.
    std::unique_ptr<INetManagerMulti> pool{NetFactory::CreateNetManagerMulti(L"Pool", true, 2, false)};
    auto acceptor = std::make_shared<AcceptingOwner>();
    acceptor->echo = false;
    auto listener = pool->CreateTcpListenSock();
    TcpListenSockInfo info;
    info.localAddr = SockAddr(L"127.0.0.1", 0);
    info.owner = acceptor;
    ASSERT_TRUE(listener->Open(info).IsOk());
    bool otherReactor = false;
    bool closedMeanwhile = false;
    // Runs on the listener's thread and holds it for up to 5000 waits of 1 ms, until the other
    // reactor has seen the peer close. The connection has no owner of its own yet, so its events
    // must be kept for later.
    acceptor->onOffer = [&](const std::shared_ptr<ITcpSock>& sock) {
        otherReactor = sock->GetNetManager() != listener->GetNetManager();
        // Its reactor reads the data and the peer's close; no event tells the test of that.
        for (int i = 0; i < 5000 && !closedMeanwhile; ++i) {
            closedMeanwhile = sock->GetConnectState() == ITcpSock::Disconnected;
            if (!closedMeanwhile)
                std::this_thread::sleep_for(1ms);
        }
    };
    const int client = RawConnect(LocalPort(dynamic_cast<BaseSock&>(*listener).GetSystemHandle()));
    // The client writes and closes at once, so that both can reach the other reactor during the
    // offer.
    WriteAll(client, "hello");
    close(client);
    ASSERT_TRUE(acceptor->WaitForOwners(1));
    EXPECT_TRUE(otherReactor);
    EXPECT_TRUE(closedMeanwhile);
    auto owner = acceptor->Owner(0);
    ASSERT_TRUE(owner->WaitFor([&] { return !owner->closes.empty(); }));
    EXPECT_EQ(owner->Get(owner->data), "hello");
    // The kept events must arrive once each and in their original order; an accepted connection
    // reports no connect event.
    EXPECT_EQ(owner->Get(owner->events), (std::vector<std::string>{"data", "close"}));
    listener->Close();
}

}  // namespace
