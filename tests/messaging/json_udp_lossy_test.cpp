#include "json_udp_lossy_exchange.h"

#include <gtest/gtest.h>

// Both ways at once through a relay that loses a fifth of the datagrams and doubles some: every message
// arrives once, whole and in order, and every send is reported delivered in order.
TEST(JsonUdpLossyExchange, DeliversEveryMessageOnceInOrder)
{
    const jsonudp_lossy::ExchangeResult r =
        jsonudp_lossy::RunLossyExchange(300, 0.2, 0.05, 20240611, std::chrono::seconds(20));
    EXPECT_TRUE(r.complete) << r.received[0] << " and " << r.received[1] << " of 300 arrived";
    EXPECT_EQ(r.problem, "");
    EXPECT_GT(r.dropped, 0u);
    EXPECT_GT(r.doubled, 0u);
    // Losses were made up by repeats, and doubled datagrams were caught as repeats.
    EXPECT_GT(r.stats[0].RepeatMsgSent + r.stats[1].RepeatMsgSent, 0u);
    EXPECT_GT(r.stats[0].DupMsgReceived + r.stats[1].DupMsgReceived, 0u);
    RecordProperty("seconds", std::to_string(r.seconds));
}
