#include "transceiver_drift_simulation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using xcvr_drift::Case;

constexpr double kDriftSeconds = 300;
constexpr double kSettleSeconds = 120;

class TransceiverDrift : public testing::TestWithParam<Case>
{};

}  // namespace

// The far end 100 ppm fast or slow for 5 simulated minutes: the sent stream
// keeps the incoming one's rate in local time, and neither the receive buffer nor a peer of the sent stream
// runs over or dry.
TEST_P(TransceiverDrift, SentStreamFollowsTheReceivedClock)
{
#if defined(__SANITIZE_THREAD__)
    // One thread runs the whole simulation, so there is nothing for the thread sanitizer to see, and it
    // slows the run beyond the time a test may take; a shorter run would end before the ratio settles.
    GTEST_SKIP() << "single-threaded simulation: run in the plain and the address sanitizer builds";
#endif
    const Case c = GetParam();
    const xcvr_drift::Result r = xcvr_drift::Run(c);
    EXPECT_NEAR(r.firstSendRatio, 1.0 / xcvr_drift::kInitialIoRatio, 1e-12);
    EXPECT_GT(r.sentPackets, 0u);
    EXPECT_LE(std::fabs(r.sentRateErrorPpm), 5.0);
    EXPECT_NEAR(r.finalIoRatio, r.expectedIoRatio, 5e-6);
    EXPECT_EQ(r.underflows, 0u);
    EXPECT_EQ(r.overflows, 0u);
    EXPECT_GT(r.minFillMs, 0.0);
    EXPECT_LT(r.maxFillMs, 40.0);
    EXPECT_LT(r.sentLeadSpanMs, 10.0);
    std::printf("%s: sent rate %+.3f ppm, io ratio %+.3f ppm off, fill %.2f..%.2f ms, lead span %.2f ms\n",
                c.Name().c_str(), r.sentRateErrorPpm, (r.finalIoRatio - r.expectedIoRatio) * 1e6, r.minFillMs,
                r.maxFillMs, r.sentLeadSpanMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransceiverDrift,
                         testing::Values(Case{100.0, kDriftSeconds, kSettleSeconds},
                                         Case{-100.0, kDriftSeconds, kSettleSeconds}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.Name(); });
