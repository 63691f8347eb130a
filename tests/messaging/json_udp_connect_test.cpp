/*
 * Drives a UDP messaging connection through real sockets: a UdpPeer plays the remote end with
 * datagrams of its own, and a RecordingReceiver collects what the connection reports back. A test
 * starts the connection, sends from one side, and compares what the peer sees (repeats, segments,
 * acks, pings) with the callbacks and the counters. Reports arrive some time after the datagrams
 * that cause them, so a test first waits on the receiver or polls the statistics and only then
 * checks. Where the absence of something is to be shown, a later message often serves as a marker:
 * once it has come, what was sent before it has had its turn.
 */
#include "json_udp_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_udp_connect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Network;
// Pattern and RecordingReceiver are named in full: the TCP tests have helpers of those names too.
using namespace jsonudp_test;

namespace {

// Cuts the fraction off, so 299.9 ms reads as 299. This matters where a result is held against an
// exact lower bound.
long Ms(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string Bytes(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

std::shared_ptr<JsonMsgOk> WithAttachment(size_t size, unsigned seed = 0)
{
    auto msg = std::make_shared<JsonMsgOk>();
    msg->SetAttachment(jsonudp_test::Pattern(size, seed));
    return msg;
}

// A leader of a segmented attachment as a peer sends it: "att" announces the whole, nothing follows.
std::string LeaderBytes(const JsonMsg& leader, size_t total)
{
    // The copy borrows only the id and the announced size. As no bytes are set, the datagram ends
    // after its JSON part, whatever `total` says.
    JsonMsgOk copy;
    copy.SetMsgId(leader.GetMsgId());
    copy.SetAttachmentSize(total);
    return PacketBytes(copy);
}

// A segment is a message with an id of its own, and that id is what gets acknowledged. The leader
// id ties it to the message it belongs to; numbers run from 0 to count - 1.
std::shared_ptr<JsonMsgAtt> Segment(uint32_t leaderId, uint32_t count, uint32_t number,
                                    std::vector<uint8_t> piece)
{
    auto segment = std::make_shared<JsonMsgAtt>();
    segment->SetLeaderId(leaderId);
    segment->SetSegCount(count);
    segment->SetSegNumber(number);
    segment->SetAttachment(std::move(piece));
    return segment;
}

// Members are destroyed in reverse order, so the connection goes before the peer, the receiver and
// the reactor it works with. Keep `connect` declared after them.
class JsonUdpConnectTest : public ::testing::Test
{
protected:
    ~JsonUdpConnectTest() override
    {
        // Null when a test has already let go of the connection itself.
        if (connect) {
            connect->Stop();
        }
    }

    // Overrides the receiver always, but the default address only when it is unset. A test that
    // needs a connection with no default address therefore can't use this and must set one up by
    // hand. A failed ASSERT in here leaves only this method, not the test that called it.
    void Start(JsonUdpConnectInfo info = {})
    {
        info.Receiver = &receiver;
        if (!info.DefaultSendAddr.IsSet()) {
            info.DefaultSendAddr = peer.Addr();
        }
        connect = JsonUdpFactory::CreateJsonUdpConnect({L"Dev"}, reactor);
        ASSERT_TRUE(StartOnFreePort(*connect, info).IsOk());
        // Known only after the start, because the port is chosen there. The peers send to this
        // address.
        host = connect->GetHostAddr();
    }

    // Received pieces of an attachment of `total` bytes from `sender`, acknowledged by the connection.
    void SendSegmented(const UdpPeer& sender, const JsonMsg& leader, const std::vector<uint8_t>& whole,
                       size_t segmentSize, const std::vector<uint32_t>& numbers)
    {
        sender.SendRaw(LeaderBytes(leader, whole.size()), host);
        // Rounds up: 3000 bytes in segments of 1300 give (3000 + 1299) / 1300 = 3.
        const auto count = static_cast<uint32_t>((whole.size() + segmentSize - 1) / segmentSize);
        // `numbers` picks which pieces go out and in what order, while the count in each still
        // covers the whole. Leaving a number out makes a gap: {0, 2} loses the middle piece.
        for (uint32_t n : numbers) {
            const size_t from = n * segmentSize;
            // The last piece is shorter: for 3000 bytes and n = 2 it runs from 2600 to min(3000,
            // 3900), which is 400 bytes.
            const size_t to = std::min(whole.size(), from + segmentSize);
            std::vector<uint8_t> piece(whole.begin() + static_cast<ptrdiff_t>(from),
                                       whole.begin() + static_cast<ptrdiff_t>(to));
            sender.Send(*Segment(leader.GetMsgId(), count, n, piece), host);
        }
    }

    // Takes the acks the connection sent to `to` for `count` messages.
    std::vector<uint32_t> AckedIds(const UdpPeer& to, size_t count)
    {
        // Ids come back in order of arrival. A timeout or any other kind of datagram ends the list
        // early, so a caller that compares the size or the ids fails too.
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < count; ++i) {
            auto d = to.Receive();
            if (!d || !d->msg || d->Name() != L"ack") {
                // ADD_FAILURE and not ASSERT, which can't be used in a function that returns a
                // value.
                ADD_FAILURE() << "expected an ack";
                break;
            }
            ids.push_back(d->msg->GetAckMsgId());
        }
        return ids;
    }

    NetManager reactor{L"JsonUdpConnectTest", true, false};
    jsonudp_test::RecordingReceiver receiver;
    UdpPeer peer;
    std::shared_ptr<IJsonUdpConnect> connect;
    SockAddr host;
};

}  // namespace

TEST_F(JsonUdpConnectTest, RepeatsToASilentPeerAndFailsAfterTheLastWait)
{
    Start();
    // Taken before Send, so a delay in sending can only make the measured times longer and never
    // break the lower bounds below.
    const auto sentAt = Clock::now();
    ASSERT_TRUE(connect->Send(std::make_shared<JsonMsgOk>(), SockAddr()).IsOk());
    std::vector<Datagram> copies;
    // 500 ms is longer than the 300 ms between copies, so a silence of that length is taken as the
    // end of the repeats. The last wait runs out during it.
    while (auto d = peer.Receive(copies.empty() ? 1000ms : 500ms)) {
        copies.push_back(*d);
    }
    ASSERT_EQ(copies.size(), 3u);
    ASSERT_TRUE(receiver.Wait([&] { return !receiver.errors.empty(); }));
    EXPECT_EQ(receiver.Get(receiver.errors), std::vector<std::wstring>{L"Protocol error. No ack received"});
    const long failedMs = Ms(receiver.Get(receiver.errorTimes)[0] - sentAt);
    // Every copy is the same message, sent at about 0, 300 and 600 ms; the failure comes at about 900. The
    // first copy leaves before the first wait is over, and a copy comes one wait after the one before, not
    // two (a loaded machine may hold either thread back for a while: 146 ms before the first copy and 520
    // ms between copies, once each).
    EXPECT_LT(Ms(copies[0].at - sentAt), 300);
    for (size_t i = 1; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].bytes, copies[0].bytes);
        EXPECT_GE(Ms(copies[i].at - sentAt), 300 * static_cast<long>(i));
        EXPECT_LT(Ms(copies[i].at - copies[i - 1].at), 600);
    }
    // Three waits of 300 ms, less 5 ms of tolerance.
    EXPECT_GE(failedMs, 895);
    EXPECT_LT(failedMs, 1300);
    EXPECT_TRUE(receiver.Get(receiver.delivered).empty());
    // The first of the three copies counts as sent, not as a repeat.
    EXPECT_EQ(connect->Statistics().RepeatMsgSent, 2u);
}

// Queues two messages for each case and watches the first. The second may leave only when the
// first has been acknowledged or has failed, so its arrival shows that the queue moved on.
TEST_F(JsonUdpConnectTest, SendAttemptsAndAckTimeoutLimits)
{
    struct Case
    {
        const char* name;
        int64_t ackTimeoutMs;
        uint32_t sendAttempts;
        size_t ackedCopy;  // the copy the peer acknowledges; 0: none
        size_t copies;     // copies the peer sees
        bool fails;
    };
    const Case cases[] = {
        {"one attempt fails after one wait", 40, 1, 0, 1, true},
        {"no limit repeats until acked", 100, 0, 6, 6, false},
        {"no timeout waits for ever", 0, 3, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one receiver, so the reports of the case before must go or the waits
        // below would end at once.
        receiver.errors.clear();
        receiver.delivered.clear();
        JsonUdpConnectInfo info;
        info.AckTimeoutMs = c.ackTimeoutMs;
        info.SendAttempts = c.sendAttempts;
        Start(info);
        auto first = std::make_shared<JsonMsgOk>();
        auto second = std::make_shared<JsonMsgPing>();
        connect->Send(first, SockAddr());
        connect->Send(second, SockAddr());
        // Six timeouts, long enough to see a further repeat if there is one: 240 ms for a timeout
        // of 40, 600 ms for 100. Without a timeout there is nothing to scale, so 300 ms of silence
        // has to do.
        const auto wait = c.ackTimeoutMs > 0 ? std::chrono::milliseconds(6 * c.ackTimeoutMs) : 300ms;
        std::optional<Datagram> next;
        size_t copies = 0;
        // Each case leaves this loop by another way. With one attempt, the second message turns up
        // after one copy; with no limit, the sixth copy is acknowledged; with no timeout, one copy
        // is followed by silence.
        while (auto d = peer.Receive(wait)) {
            ASSERT_TRUE(d->msg);
            if (d->msg->GetMsgId() != first->GetMsgId()) {
                next = d;
                break;
            }
            if (++copies == c.ackedCopy) {
                peer.Ack(*d->msg, d->from);
                break;
            }
        }
        EXPECT_EQ(copies, c.copies);
        if (c.fails) {
            ASSERT_TRUE(receiver.Wait([&] { return !receiver.errors.empty(); }));
            // Only the first error is looked at, because the second message isn't acknowledged
            // here and may fail as well.
            EXPECT_EQ(receiver.Get(receiver.errors)[0], L"Protocol error. No ack received");
        } else {
            if (c.ackedCopy == 0) {
                // Nothing went out behind the unacknowledged message; its ack lets the queue go on.
                EXPECT_FALSE(next);
                peer.Ack(*first, host);
            }
            ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 1; }));
            // Compares pointers: the receiver is handed the very object that was sent.
            EXPECT_EQ(receiver.Get(receiver.delivered)[0], first);
            EXPECT_TRUE(receiver.Get(receiver.errors).empty());
        }
        // A repeat already on its way when the ack arrived may still come; the next other message counts.
        while (!next || (next->msg && next->msg->GetMsgId() == first->GetMsgId())) {
            next = peer.Receive();
            if (!next) {
                break;
            }
        }
        ASSERT_TRUE(next && next->msg);
        EXPECT_EQ(next->msg->GetMsgId(), second->GetMsgId());
        // Must come before the next round, which uses the same peer; otherwise repeats of the
        // second message could turn up among its datagrams.
        connect->Stop();
    }
}

TEST_F(JsonUdpConnectTest, CutsLongAttachmentsIntoALeaderAndSegments)
{
    JsonUdpConnectInfo info;
    info.SegmentSize = 1300;
    Start(info);

    // Exactly one segment's worth travels inline.
    auto inline_ = WithAttachment(1300);
    connect->Send(inline_, SockAddr());
    auto d = peer.ReceiveAndAck();
    ASSERT_TRUE(d && d->msg);
    EXPECT_EQ(d->msg->GetAttachmentSize(), 1300u);
    EXPECT_EQ(d->Tail(), Bytes(jsonudp_test::Pattern(1300)));
    ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 1; }));

    // One byte more: the leader announces the whole and carries nothing, then 1300 and 1 bytes.
    auto longer = WithAttachment(1301, 5);
    // Copied before Send, which takes the bytes out of the message and leaves only their size, as
    // the next checks show.
    const std::vector<uint8_t> whole = longer->GetAttachment();
    connect->Send(longer, SockAddr());
    EXPECT_TRUE(longer->GetAttachment().empty());
    EXPECT_EQ(longer->GetAttachmentSize(), 1301u);

    auto leader = peer.ReceiveAndAck();
    ASSERT_TRUE(leader && leader->msg);
    EXPECT_EQ(leader->msg->GetMsgId(), longer->GetMsgId());
    EXPECT_EQ(leader->Tail(), "");
    // Parsing the leader gives an attachment of the announced size although no bytes came with it,
    // so the size alone doesn't tell that the data is there. The empty tail does.
    EXPECT_EQ(leader->msg->GetAttachment().size(), 1301u);
    std::string joined;
    for (uint32_t n = 0; n < 2; ++n) {
        // Nothing is reported delivered before the last piece's ack.
        EXPECT_EQ(receiver.Get(receiver.delivered).size(), 1u);
        auto seg = peer.Receive();
        ASSERT_TRUE(seg && seg->msg);
        ASSERT_EQ(seg->Name(), L"attach");
        // The name was checked just before; the cast to a reference would throw for any other
        // type.
        const auto& att = dynamic_cast<const JsonMsgAtt&>(*seg->msg);
        EXPECT_EQ(att.GetLeaderId(), longer->GetMsgId());
        EXPECT_EQ(att.GetSegCount(), 2u);
        EXPECT_EQ(att.GetSegNumber(), n);
        EXPECT_EQ(att.GetAttachmentSize(), n == 0 ? 1300u : 1u);
        joined += seg->Tail();
        peer.Ack(*seg->msg, seg->from);
    }
    EXPECT_EQ(joined, Bytes(whole));
    ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 2; }));
    EXPECT_EQ(receiver.Get(receiver.delivered)[1], longer);
    EXPECT_FALSE(peer.Receive(30ms));
    // Leader and segments are counted one by one: 1 inline message + 1 leader + 2 segments = 4.
    EXPECT_EQ(connect->Statistics().MsgSent, 4u);
}

TEST_F(JsonUdpConnectTest, AFailedPieceDropsTheRestOfItsMessage)
{
    JsonUdpConnectInfo info;
    info.SegmentSize = 100;
    // Long enough that the acks below arrive before any repeat, even on a loaded sanitizer build.
    info.AckTimeoutMs = 300;
    info.SendAttempts = 2;
    Start(info);
    // 350 bytes in segments of 100 make a leader and four segments, the last of 50 bytes.
    auto segmented = WithAttachment(350);
    auto after = std::make_shared<JsonMsgPing>();
    connect->Send(segmented, SockAddr());
    connect->Send(after, SockAddr());

    // The leader and segment 0 are acknowledged; segment 1 is not.
    peer.ReceiveAndAck();
    peer.ReceiveAndAck();
    // With two attempts segment 1 goes out twice, the second time after 300 ms. When the next wait
    // is over too, the whole message is given up.
    auto unacked = peer.Receive();
    auto repeat = peer.Receive();
    ASSERT_TRUE(unacked && repeat);
    EXPECT_EQ(repeat->bytes, unacked->bytes);
    // The ping comes straight after the failed segment, so segments 2 and 3 were never sent.
    auto next = peer.ReceiveAndAck();
    ASSERT_TRUE(next && next->msg);
    EXPECT_EQ(next->msg->GetMsgId(), after->GetMsgId());
    ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 1; }));
    EXPECT_EQ(receiver.Get(receiver.delivered)[0], after);
    // One error for the whole message, not one for each piece that was dropped with it. The acks
    // for the leader and segment 0 don't count as a delivery either.
    EXPECT_EQ(receiver.Get(receiver.errors), std::vector<std::wstring>{L"Protocol error. No ack received"});
}

TEST_F(JsonUdpConnectTest, JoinsASegmentedAttachment)
{
    Start();
    JsonMsgOk leader;
    const auto whole = jsonudp_test::Pattern(3000, 3);
    SendSegmented(peer, leader, whole, 1300, {0, 1, 2});
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 1; }));
    const auto got = receiver.Get(receiver.received)[0];
    EXPECT_EQ(got.msg->GetMsgId(), leader.GetMsgId());
    EXPECT_EQ(got.from, peer.Addr());
    EXPECT_EQ(got.msg->GetAttachment(), whole);
    EXPECT_EQ(got.msg->GetAttachmentSize(), 3000u);
    EXPECT_EQ(AckedIds(peer, 4).size(), 4u);
    // Counts the leader and its three segments, while the receiver sees a single message.
    EXPECT_EQ(connect->Statistics().MsgReceived, 4u);
}

TEST_F(JsonUdpConnectTest, DropsAMessageWithAMissingSegment)
{
    Start();
    JsonMsgOk leader;
    // Segment 2 arrives where 1 is due, and that closes the reassembly. The segment 0 sent
    // afterwards is a new message with a new id, not a repeat, but it finds no leader waiting.
    SendSegmented(peer, leader, jsonudp_test::Pattern(3000), 1300, {0, 2});
    // A segment with no open leader goes too.
    peer.Send(*Segment(leader.GetMsgId(), 3, 0, jsonudp_test::Pattern(1300)), host);
    JsonMsgPing after;
    peer.Send(after, host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 1; }));
    EXPECT_EQ(receiver.Get(receiver.received)[0].msg->GetMsgId(), after.GetMsgId());
    // Dropped pieces are acknowledged like any others: the leader, segments 0 and 2, the late
    // segment 0 and the ping make five.
    EXPECT_EQ(AckedIds(peer, 5).size(), 5u);
    EXPECT_EQ(connect->Statistics().MsgReceived, 5u);
}

TEST_F(JsonUdpConnectTest, AStraySegmentLeavesAnOpenReassemblyAlone)
{
    Start();
    UdpPeer stranger;
    JsonMsgOk leader;
    // Made with another seed than the stray segments, so their bytes would show up in the
    // comparison if they were joined in.
    const auto whole = jsonudp_test::Pattern(300, 9);
    peer.SendRaw(LeaderBytes(leader, whole.size()), host);
    peer.Send(*Segment(leader.GetMsgId(), 3, 0, {whole.begin(), whole.begin() + 100}), host);
    // Right leader id and number from another address, and another leader id from the right address.
    stranger.Send(*Segment(leader.GetMsgId(), 3, 1, jsonudp_test::Pattern(100)), host);
    peer.Send(*Segment(leader.GetMsgId() + 1000, 3, 1, jsonudp_test::Pattern(100)), host);
    peer.Send(*Segment(leader.GetMsgId(), 3, 1, {whole.begin() + 100, whole.begin() + 200}), host);
    peer.Send(*Segment(leader.GetMsgId(), 3, 2, {whole.begin() + 200, whole.end()}), host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 1; }));
    EXPECT_EQ(receiver.Get(receiver.received)[0].msg->GetAttachment(), whole);
    // The stray piece is ignored for the reassembly, yet its sender still gets an ack.
    EXPECT_EQ(AckedIds(stranger, 1).size(), 1u);
}

TEST_F(JsonUdpConnectTest, AMessageBetweenSegmentsEndsTheReassemblyAndIsDelivered)
{
    Start();
    JsonMsgOk leader;
    SendSegmented(peer, leader, jsonudp_test::Pattern(300), 100, {0});
    JsonMsgPing between;
    peer.Send(between, host);
    // The next number in line, but the ping has closed the reassembly, so this piece is dropped
    // and the leader's message never reaches the receiver.
    peer.Send(*Segment(leader.GetMsgId(), 3, 1, jsonudp_test::Pattern(100)), host);
    // A marker: when it has been received, the segment before it has been dealt with, so exactly
    // two messages means that no partial one was handed over.
    JsonMsgOk last;
    peer.Send(last, host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 2; }));
    const auto got = receiver.Get(receiver.received);
    EXPECT_EQ(got[0].msg->GetMsgId(), between.GetMsgId());
    EXPECT_EQ(got[1].msg->GetMsgId(), last.GetMsgId());
}

TEST_F(JsonUdpConnectTest, AcknowledgesRepeatsButDeliversThemOnce)
{
    Start();
    UdpPeer other;
    JsonMsgOk msg;
    peer.Send(msg, host);
    peer.Send(msg, host);
    peer.Send(msg, host);
    // The same id from another address is another message.
    other.Send(msg, host);
    // A marker behind the repeats. Three messages in all are expected: one from the peer for its
    // three copies, and two from the other address.
    JsonMsgOk next;
    other.Send(next, host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 3; }));
    const auto got = receiver.Get(receiver.received);
    EXPECT_EQ(got[0].from, peer.Addr());
    EXPECT_EQ(got[1].from, other.Addr());
    EXPECT_EQ(got[2].msg->GetMsgId(), next.GetMsgId());
    EXPECT_EQ(AckedIds(peer, 3), std::vector<uint32_t>(3, msg.GetMsgId()));
    EXPECT_EQ(AckedIds(other, 2), (std::vector<uint32_t>{msg.GetMsgId(), next.GetMsgId()}));
    // An ack is never answered.
    peer.Send(JsonMsgAck(12345), host);
    // No message is in flight, so this ack matches nothing and is counted as a duplicate.
    ASSERT_TRUE(WaitUntil([&] { return connect->Statistics().DupAckReceived == 1; }));
    EXPECT_FALSE(peer.Receive(20ms));

    const ConnectionStatistic s = connect->Statistics();
    // Repeats stay out of MsgReceived. Five datagrams came in besides the ack: three count as
    // messages, and the two repeats appear as duplicates and as repeated acks.
    EXPECT_EQ(s.MsgReceived, 3u);
    EXPECT_EQ(s.DupMsgReceived, 2u);
    EXPECT_EQ(s.RepeatAckSent, 2u);
    EXPECT_EQ(s.DupAckReceived, 1u);
    EXPECT_EQ(receiver.Get(receiver.received).size(), 3u);
}

TEST_F(JsonUdpConnectTest, AnAckFromAnyAddressCompletesTheMessageInFlight)
{
    JsonUdpConnectInfo info;
    // The repeat leaves after about 100 ms. An ack time counted from the first copy would thus be
    // 100 or more, and the last check below would fail.
    info.AckTimeoutMs = 100;
    Start(info);
    UdpPeer other;
    auto msg = std::make_shared<JsonMsgOk>();
    connect->Send(msg, SockAddr());
    auto first = peer.Receive();
    auto repeat = peer.Receive();
    ASSERT_TRUE(first && repeat);
    // Comes from an address the message was never sent to; the id alone decides the match.
    other.Ack(*repeat->msg, host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 1; }));
    // A second ack for it matches nothing.
    peer.Ack(*first->msg, host);
    ASSERT_TRUE(WaitUntil([&] { return connect->Statistics().DupAckReceived == 1; }));
    const ConnectionStatistic s = connect->Statistics();
    EXPECT_EQ(s.MsgSent, 1u);
    EXPECT_EQ(s.RepeatMsgSent, 1u);
    // Counted from the repeat, not from the first transmission.
    EXPECT_LT(s.MaxAckMs, 100u);
}

TEST_F(JsonUdpConnectTest, StatisticsStartAtZeroAndPrintSevenCounters)
{
    Start();
    EXPECT_EQ(connect->Statistics().ToString(),
              L"MsgSent=0, MsgReceived=0, RepeatMsgSent=0, RepeatAckSent=0, "
              L"DupMsgReceived=0, DupAckReceived=0, MaxAckMs=0");
    ConnectionStatistic s;
    s.MsgSent = 1;
    s.MsgReceived = 2;
    s.RepeatMsgSent = 3;
    s.RepeatAckSent = 4;
    s.DupMsgReceived = 5;
    s.DupAckReceived = 6;
    s.MaxAckMs = 7;
    // Set only to show that the ping counters are not part of the printed text.
    s.PingSent = 8;
    EXPECT_EQ(s.ToString(), L"MsgSent=1, MsgReceived=2, RepeatMsgSent=3, RepeatAckSent=4, DupMsgReceived=5, "
                            L"DupAckReceived=6, MaxAckMs=7");
}

TEST_F(JsonUdpConnectTest, PingsOnlyAfterQuietAndOnlyWithADefaultAddress)
{
    JsonUdpConnectInfo info;
    info.PingEnabled = true;
    info.PingPeriodMs = 150;
    // Left unset on purpose, which is why the fixture's Start is not used: it would put the peer's
    // address here.
    info.DefaultSendAddr = SockAddr();
    info.Receiver = &receiver;
    // No default send address: nothing, however long it is quiet.
    connect = JsonUdpFactory::CreateJsonUdpConnect({L"Dev"}, reactor);
    ASSERT_TRUE(StartOnFreePort(*connect, info).IsOk());
    host = connect->GetHostAddr();
    // More than two ping periods of 150 ms, so a ping would have had time to come.
    EXPECT_FALSE(peer.Receive(400ms));
    EXPECT_EQ(connect->Statistics().PingSent, 0u);

    // Traffic from the peer counts as activity.
    Clock::time_point lastSent;
    // Four exchanges about 30 ms apart keep restarting the quiet period. `lastSent` ends up as the
    // time of the last one, from which the ping is measured below.
    for (int i = 0; i < 4; ++i) {
        lastSent = Clock::now();
        peer.Send(JsonMsgOk(), host);
        auto ack = peer.Receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Name(), L"ack");
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(connect->SetDefaultSendAddr(peer.Addr()).IsOk());
    auto ping = peer.ReceiveAndAck();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Name(), L"ping");
    // The period of 150 ms less 5 ms of tolerance. Had the quiet been counted from an earlier
    // exchange, the ping would come too soon for this.
    EXPECT_GE(Ms(ping->at - lastSent), 145);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.delivered.size() == 1; }));
    // A ping the connection sent by itself is reported as delivered like a message from the
    // caller.
    EXPECT_EQ(receiver.Get(receiver.delivered)[0]->GetName(), L"ping");
    const ConnectionStatistic s = connect->Statistics();
    EXPECT_EQ(s.PingSent, 1u);
    EXPECT_EQ(s.PingAcked, 1u);
}

TEST_F(JsonUdpConnectTest, DestroyingWithQueuedMessagesReportsNothing)
{
    // The message in flight never times out, however slow the machine.
    JsonUdpConnectInfo info;
    info.AckTimeoutMs = 0;
    Start(info);
    for (int i = 0; i < 5; ++i) {
        connect->Send(WithAttachment(5000), SockAddr());
    }
    // Makes sure that the first message is really in flight. It is never acknowledged, so all five
    // are still pending when the connection goes.
    ASSERT_TRUE(peer.Receive());
    // Destroys the connection without calling Stop first, which is the point of the test. The
    // fixture then finds a null pointer.
    connect.reset();
    EXPECT_EQ(receiver.Get(receiver.errors), std::vector<std::wstring>{});
    EXPECT_TRUE(receiver.Get(receiver.delivered).empty());
}
