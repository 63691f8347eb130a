/*
 * Pushes packets with chosen sequence numbers into a receive queue and checks what it delivers,
 * which events it raises and what it logs. Recorder wraps a queue and stores deliveries and events
 * in order, with a marker for a lost packet. Most scenarios use a window of 2 and a late limit of
 * 200. Log and minute tests pin a clock, because resets are logged at most once a second and
 * losses once a minute, so time has to move under the control of the test.
 */
#include "rtpio/receive/rtp_in_queue.h"

#include "rtpio/rtp_packet_test_support.h"
#include "rtpio/stretch_test_support.h"
#include "runtime/statistics/stat_clock.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Network::RtpInQueue;
using Network::RtpInQueueEvent;
using Network::RtpInQueueInfo;
using rtp_test::MakeRtp;
using Ev = RtpInQueueEvent;

// Sequence numbers lie in 0 to 65535, so a negative value cannot be mistaken for one.
constexpr int M = -1;  // a lost-packet marker among the delivered numbers

// A queue named "Q" whose deliveries (sequence numbers, M for markers) and events are recorded.
struct Recorder
{
    // Without a minute source the queue falls back to the wall clock, which the last test pins.
    explicit Recorder(const RtpInQueueInfo& info, RtpInQueue::MinuteSource minute = {})
        : queue(ComponentInfo{L"Q"}, std::move(minute))
    {
        queue.Init(info);
        // Both callbacks capture this, so a Recorder must stay where it was built. A null packet
        // is how the queue reports a lost number.
        queue.SetPopPacketCallback([this](std::unique_ptr<Network::Packet> packet) {
            delivered.push_back(packet ? Network::GetRtpHeader(*packet)->SeqNum() : M);
        });
        queue.SubscribeEvents([this](RtpInQueueEvent event) { events.push_back(event); });
    }

    void Push(const std::vector<uint16_t>& numbers)
    {
        for (uint16_t n : numbers) {
            queue.PushPacket(MakeRtp(n));
        }
    }
    // first, first + 1, ... for count numbers, wrapping.
    void PushRun(uint16_t first, unsigned count)
    {
        for (unsigned k = 0; k < count; ++k) {
            // The cast does the wrapping: 65000 with a count of 538 gives 65000 to 65535, then 0
            // and 1.
            queue.PushPacket(MakeRtp(static_cast<uint16_t>(first + k)));
        }
    }
    void Clear()
    {
        delivered.clear();
        events.clear();
    }

    RtpInQueue queue;
    std::vector<int> delivered;
    std::vector<RtpInQueueEvent> events;
};

const std::wstring kResetPrefix = L"Q: RTP stream sync RESET";

using testing_support::PinnedLogClock;

}  // namespace

TEST(RtpInQueue, OrdersPacketsAsTheTableSays)
{
    // Window 2 and late limit 200. With 101 expected, 102 and 103 are held, 104 and 105 overflow
    // the window, and 106, five ahead, resets the stream.
    const RtpInQueueInfo service{2, 200};
    const struct
    {
        const char* name;
        RtpInQueueInfo info;
        std::pair<uint16_t, unsigned> setup;  // a run pushed first; its outcome is not checked
        std::vector<uint16_t> pushed;
        std::vector<int> delivered;
        std::vector<RtpInQueueEvent> events;
        // The queue counts on past 65535 without wrapping: after 65535, 0 and 1 it expects 65538,
        // not 2.
        int64_t expected;
        uint32_t held;
        size_t resetRecords;
    } cases[] = {
        {"in order", service, {100, 1}, {101, 102, 103}, {101, 102, 103}, {}, 104, 0, 0},
        {"swapped pair", service, {100, 1}, {102, 101}, {101, 102}, {Ev::QueueFlushed}, 103, 0, 0},
        {"wrap at 65535", service, {65000, 535}, {65535, 0, 1}, {65535, 0, 1}, {}, 65538, 0, 0},
        {"copy of the packet just delivered", service, {100, 1}, {101, 101}, {101}, {}, 102, 0, 0},
        {"copy of a held packet", service, {100, 1}, {102, 102}, {}, {}, 101, 1, 0},
        {"copy of a held packet then its gap",
         service,
         {100, 1},
         {102, 102, 101},
         {101, 102},
         {Ev::QueueFlushed},
         103,
         0,
         0},
        {"window kept across a hole",
         {4, 200},
         {100, 1},
         {103, 105, 101, 102, 104},
         {101, 102, 103, 104, 105},
         {Ev::QueueFlushed, Ev::QueueFlushed},
         106,
         0,
         0},
        {"overflow behind two held",
         service,
         {100, 1},
         {102, 103, 104},
         {M, 102, 103, 104},
         {Ev::Overflow, Ev::PacketLost},
         105,
         0,
         0},
        {"overflow with holes",
         service,
         {100, 1},
         {103, 105},
         {M, M, 103, M, 105},
         {Ev::Overflow, Ev::PacketLost, Ev::PacketLost, Ev::PacketLost},
         106,
         0,
         0},
        {"far ahead, nothing held", service, {100, 1}, {106}, {106}, {Ev::ResetFarAhead}, 107, 0, 1},
        {"far ahead clears held",
         service,
         {100, 1},
         {102, 106},
         {106},
         {Ev::ResetFarAhead, Ev::QueueCleared},
         107,
         0,
         1},
        {"200 behind is late", service, {300, 1}, {101}, {}, {Ev::LatePacket}, 301, 0, 0},
        {"201 behind resets", service, {300, 1}, {100}, {100}, {Ev::ResetFarBehind}, 101, 0, 1},
        // A fresh queue starts wherever the sender's numbers start, also just before the wrap.
        {"fresh: 65335 starts the stream", service, {0, 0}, {65335, 65336}, {65335, 65336}, {}, 65337, 0, 0},
        {"fresh: 65336 starts the stream", service, {0, 0}, {65336, 65337}, {65336, 65337}, {}, 65338, 0, 0},
        {"fresh: 65535 starts the stream", service, {0, 0}, {65535, 0, 1}, {65535, 0, 1}, {}, 65538, 0, 0},
        {"fresh: 0 starts the stream", service, {0, 0}, {0, 1}, {0, 1}, {}, 2, 0, 0},
        {"fresh: 2 starts the stream", service, {0, 0}, {2, 4, 3}, {2, 3, 4}, {Ev::QueueFlushed}, 5, 0, 0},
    };
    PinnedLogClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stretch_test::LogRecords log;
        Recorder r(c.info);
        r.PushRun(c.setup.first, c.setup.second);
        r.Clear();
        // Reset records are limited to one a second. Moving the clock on keeps an earlier reset
        // from swallowing the record this case expects.
        clock.Advance();
        // Counted after the setup run, so that the difference below covers the checked packets
        // alone.
        const size_t recordsBefore = log.Starting(kResetPrefix).size();
        r.Push(c.pushed);
        EXPECT_EQ(r.delivered, c.delivered);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.queue.GetExpectedSeqNum(), c.expected);
        EXPECT_EQ(r.queue.GetHeldCount(), c.held);
        EXPECT_EQ(log.Starting(kResetPrefix).size() - recordsBefore, c.resetRecords);
    }
}

TEST(RtpInQueue, ResetRecordGivesUnwrappedNumbersAndHeldCount)
{
    stretch_test::LogRecords log;
    PinnedLogClock clock;
    Recorder r({2, 200});
    r.PushRun(65000, 538);  // the stream starts at 65000 and goes on past the wrap to 1
    r.Push({3});            // held
    clock.Advance();
    // Number 200 lies one wrap on, at 65536 + 200 = 65736. That is far outside the window, so the
    // held packet is cleared too, and the record gives the state from before the clearing.
    r.Push({200});  // 198 ahead of 65538
    const auto records = log.Starting(kResetPrefix);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 0);
    EXPECT_EQ(records[0].second,
              L"Q: RTP stream sync RESET: ExpectedSeqNum=65538, seq_num=65736, seq_num_hdr=200, "
              L"PacketQueueNonEmptyCount=1");
    // The reset takes the header number as the new start, so the count goes on from 200 and not
    // from 65736.
    EXPECT_EQ(r.queue.GetExpectedSeqNum(), 201);
    EXPECT_EQ(r.queue.GetHeldCount(), 0u);
}

TEST(RtpInQueue, InitAgainStartsTheNextStreamAtItsFirstNumber)
{
    stretch_test::LogRecords log;
    Recorder r({2, 200});
    r.Push({100, 101});
    // Deinit and Init have to forget the old stream. If 102 were still expected, 65400 would be
    // far off and would show up as a reset event and a log record.
    r.queue.Deinit();
    r.queue.Init({2, 200});
    r.Clear();
    r.Push({65400, 65401});
    EXPECT_EQ(r.delivered, (std::vector<int>{65400, 65401}));
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(log.Starting(kResetPrefix).empty());
}

TEST(RtpInQueue, AFloodOfResetsIsLoggedOnceASecondWithTheCountLeftOut)
{
    stretch_test::LogRecords log;
    PinnedLogClock clock;
    Recorder r({2, 200});
    r.Push({0});  // the stream starts; from here every packet resets it
    // Every packet lands far from the one before it, so every one resets the stream.
    auto flood = [&](unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            // The cast keeps the number within 16 bits. A jump of 1000 exceeds both the window and
            // the late limit, so it resets the stream whichever way it is read.
            r.Push({static_cast<uint16_t>(r.queue.GetExpectedSeqNum() + 1000)});
        }
    };
    flood(500);
    // The first 500 resets give one record and 499 left out. The 300 at 999 ms fall within the
    // same second and raise that to 799.
    clock.Advance(std::chrono::milliseconds(999));
    flood(300);
    EXPECT_EQ(log.Starting(kResetPrefix).size(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
    // A full second has passed: the first reset is written with the 799 and restarts the count,
    // the second is left out and appears as "1 more" in the record five seconds later.
    flood(2);
    clock.Advance(std::chrono::seconds(5));
    flood(1);
    const auto records = log.Starting(kResetPrefix);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].second.find(L"more)"), std::wstring::npos);
    EXPECT_TRUE(records[1].second.ends_with(L"PacketQueueNonEmptyCount=0 (799 more)")) << records[1].second;
    EXPECT_TRUE(records[2].second.ends_with(L"PacketQueueNonEmptyCount=0 (1 more)")) << records[2].second;
}

TEST(RtpInQueue, DropsAndCountsDatagramsTooShortForAHeader)
{
    Recorder r({2, 200});
    r.Push({0});
    r.queue.PushPacket(nullptr);
    // The fixed RTP header has 12 bytes, so 11 is the largest size that is too short. The null
    // packet above is ignored without being counted.
    for (size_t size : {0, 1, 11}) {
        auto packet = Network::AllocateUdpPacket(size);
        packet->SetDataSize(size);
        r.queue.PushPacket(std::move(packet));
    }
    r.Push({1});
    EXPECT_EQ(r.delivered, (std::vector<int>{0, 1}));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.queue.GetShortPacketCount(), 3u);
}

TEST(RtpInQueue, WithoutCallbackOrSlotsPacketsAreDestroyed)
{
    RtpInQueue queue(ComponentInfo{L"Q"});
    queue.Init({2, 200});
    queue.PushPacket(MakeRtp(0));
    queue.PushPacket(MakeRtp(2));
    EXPECT_EQ(queue.GetHeldCount(), 1u);
    // Deinit destroys the held packet 2 but keeps the expected number and the info. Number 1 then
    // moves the expectation to 2; with 2 still held it would have gone on to 3.
    queue.Deinit();
    queue.PushPacket(MakeRtp(1));  // delivered; nothing left to flush
    EXPECT_EQ(queue.GetExpectedSeqNum(), 2);
    EXPECT_EQ(queue.GetInfo().QueueLength, 2u);
}

TEST(RtpInQueue, LogsLostPacketsOncePerMinute)
{
    stretch_test::LogRecords log;
    bool newMinute = false;
    // The lambda reads newMinute by reference, so the test decides at which push a minute has
    // passed.
    Recorder r({2, 200}, [&newMinute] { return newMinute; });
    const std::wstring prefix = L"Q: RTP stream zero packets count";
    r.Push({0, 4});  // overflow: markers for 1, 2 and 3
    EXPECT_TRUE(log.Starting(prefix).empty());

    newMinute = true;
    r.Push({5});
    r.Push({6});  // the count was cleared: nothing more to write
    newMinute = false;
    // With 7 expected, 9 is two ahead and is held; 10 is three ahead and overflows, which gives
    // the two markers.
    r.Push({9, 10});  // markers for 7 and 8
    newMinute = true;
    r.Push({11});
    const auto records = log.Starting(prefix);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], std::make_pair(0, std::wstring(L"Q: RTP stream zero packets count: 3")));
    EXPECT_EQ(records[1].second, L"Q: RTP stream zero packets count: 2");
}

TEST(RtpInQueue, WallClockMinuteNeverFiresOnItsFirstCheck)
{
    stretch_test::LogRecords log;
    const int64_t minuteNs = int64_t{60} * 1000000000;
    // Pinned to a whole minute, so that the step to 1001 below is exactly one minute later.
    StatisticsClock::Pin(1000 * minuteNs);
    {
        Recorder r({2, 200});
        r.Push({0, 4});  // three markers; this first check only arms the detector
        EXPECT_TRUE(log.Starting(L"Q: RTP stream zero packets count").empty());
        StatisticsClock::Pin(1001 * minuteNs);
        // The first check after the minute has changed writes the three losses that were counted
        // before it.
        r.Push({5});
    }
    StatisticsClock::Unpin();
    const auto records = log.Starting(L"Q: RTP stream zero packets count");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].second, L"Q: RTP stream zero packets count: 3");
}
