/*
 * Checks what a reactor counts and logs about itself, with the clock pinned and LogStatistics
 * called by hand, so that a minute passes only when a test advances it. Values go in through the
 * Notify calls and come back as captured log text. The second test works through named log streams
 * instead: it disables them before building reactors and enables them again at its end.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "net_test_support.h"
#include "runtime/statistics_test_support.h"

#include <gtest/gtest.h>

using Network::NetManager;

TEST(NetStatistics, WritesOneIoStatRecordPerMinuteWithTheFedCounters)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    NetManager reactor(L"Stat", false, false);
    ASSERT_TRUE(reactor.IsStatisticsOn());
    auto sock = reactor.CreateUdpSock();
    reactor.LogStatistics();  // the first call only notes the minute

    // Counts for one counter add up within the minute: 200 + 100 gives the 300 expected below.
    reactor.NotifyStatCounter(NetManager::UdpRecvBytes, 200);
    reactor.NotifyStatCounter(NetManager::UdpRecvBytes, 100);
    reactor.NotifyStatCounter(NetManager::UdpSendAsyncDrops, 2);
    reactor.NotifyStatistics(NetManager::UdpRecv, 1000, 4000);
    reactor.LogStatistics();  // same minute: nothing
    EXPECT_TRUE(log.TakeContaining(L"IoStat").empty());

    clock.Advance(kMinute);
    reactor.LogStatistics();
    auto records = log.TakeContaining(L"IoStat");
    ASSERT_EQ(records.size(), 1u);
    const std::wstring& lineBreak = Environment()->DebugLog()->lineBreak;
    const std::wstring first = L"STATISTICS: Stat: IoStat: Sockets=1 UdpRecvBytes=300 UdpSendAsyncDrops=2";
    // Comparing one line break past the counters also proves that no other counter follows them;
    // those never fed are left out.
    EXPECT_EQ(records[0].substr(0, first.size() + lineBreak.size()), first + lineBreak) << records[0];
    EXPECT_NE(records[0].find(L"STATISTICS: Stat: UdpRecv (mks): steps=1"), std::wstring::npos) << records[0];
    EXPECT_EQ(records[0].find(L"Wait (mks)"), std::wstring::npos);

    // Counters and statistics start over: a quiet minute gives the bare record.
    clock.Advance(kMinute);
    reactor.LogStatistics();
    records = log.TakeContaining(L"IoStat");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], L"STATISTICS: Stat: IoStat: Sockets=1");
}

TEST(NetStatistics, LogStreamsSwitchStatisticsOff)
{
    auto log = Environment()->DebugLog();
    // The stream name contains the reactor's name, so this affects Quiet but not Other.
    log->SetLogEnabled(L"NetManager-Quiet-Stat", false);
    NetManager quiet(L"Quiet", false, false);
    NetManager other(L"Other", false, false);
    EXPECT_FALSE(quiet.IsStatisticsOn());
    EXPECT_TRUE(other.IsStatisticsOn());
    quiet.NotifyStatCounter(NetManager::UdpRecvBytes, 5);
    EXPECT_EQ(quiet.GetStatCounter(NetManager::UdpRecvBytes), 0u);

    // Without a reactor name in it, the stream switches statistics off for a reactor of another
    // name too.
    log->SetLogEnabled(L"NetManager-Stat", false);
    NetManager any(L"Any", false, false);
    EXPECT_FALSE(any.IsStatisticsOn());
    log->SetLogEnabled(L"NetManager-Stat", true);
    log->SetLogEnabled(L"NetManager-Quiet-Stat", true);
}
