#include "net/base_sock.h"
#include "net/net_manager.h"
#include "net/tls_timer_manager.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace Network;

namespace {

// A socket that only counts its timer events; its handle is whatever the test gives it.
class TimerSock : public BaseSock, public std::enable_shared_from_this<TimerSock>
{
public:
    TimerSock(INetManagerImpl& reactor, int handle) : BaseSock(reactor, L"TimerSock")
    {
        _SetSystemHandle(handle);
    }
    std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
    void Close() override { _SetSystemHandle(-1); }
    bool HandleSocketEvents(unsigned) override { return false; }
    uint64_t GetLoadFactor() const override { return 0; }
    void implOnError(const ErrInfo&) override {}
    void implOnClose(const ErrInfo&) override {}
    void OnTimerEvent() override { ++fired; }

    int fired = 0;
};

class TlsTimerTest : public ::testing::Test
{
protected:
    TlsTimerTest() { socketpair(AF_UNIX, SOCK_STREAM, 0, _fds); }
    ~TlsTimerTest() override
    {
        close(_fds[0]);
        close(_fds[1]);
    }
    std::shared_ptr<TimerSock> Sock(int index) { return std::make_shared<TimerSock>(_reactor, _fds[index]); }

    NetManager _reactor{L"TimerTest", false, false};
    TlsTimerManagerImpl _timers;
    int _fds[2] = {-1, -1};
};

TEST_F(TlsTimerTest, SweepReportsTheNearestExpiryAndFiresOnlyExpiredTimers)
{
    EXPECT_EQ(_timers.CheckAndRunAll(), -1);
    auto slow = Sock(0);
    auto fast = Sock(1);
    ASSERT_TRUE(_timers.SetTimerEvent(*slow, 3000));
    ASSERT_TRUE(_timers.SetTimerEvent(*fast, 500));
    const int next = _timers.CheckAndRunAll();
    EXPECT_GT(next, 400);
    EXPECT_LE(next, 500);
    EXPECT_EQ(slow->fired + fast->fired, 0);

    // Armed again with no time left: fires once at the next sweep and leaves the table.
    ASSERT_TRUE(_timers.SetTimerEvent(*fast, 0));
    EXPECT_GT(_timers.CheckAndRunAll(), 2000);
    EXPECT_EQ(fast->fired, 1);
    _timers.CheckAndRunAll();
    EXPECT_EQ(fast->fired, 1);
}

TEST_F(TlsTimerTest, ClearedOrClosedSocketsAreNotCalled)
{
    auto cleared = Sock(0);
    auto closed = Sock(1);
    ASSERT_TRUE(_timers.SetTimerEvent(*cleared, 0));
    ASSERT_TRUE(_timers.SetTimerEvent(*closed, 0));
    EXPECT_TRUE(_timers.ClearTimerEvent(*cleared));
    closed->Close();
    EXPECT_FALSE(_timers.SetTimerEvent(*closed, 10));  // no handle, no timer
    EXPECT_EQ(_timers.CheckAndRunAll(), -1);
    EXPECT_EQ(cleared->fired, 0);
    EXPECT_EQ(closed->fired, 0);
    EXPECT_FALSE(_timers.ClearTimerEvent(*cleared));  // the sweep dropped the entry
}

TEST_F(TlsTimerTest, ANewSocketWithAReusedHandleNumberTakesOverTheEntry)
{
    auto old = Sock(0);
    ASSERT_TRUE(_timers.SetTimerEvent(*old, 0));
    old->Close();  // closed without clearing its timer; its handle number goes to the next socket
    auto reused = Sock(0);
    ASSERT_TRUE(_timers.SetTimerEvent(*reused, 0));
    _timers.CheckAndRunAll();
    EXPECT_EQ(reused->fired, 1);
    EXPECT_EQ(old->fired, 0);
}

}  // namespace
