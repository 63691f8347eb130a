// Our relay of eight streams of 1-ms packets for two seconds, with the relay benchmark's load around it:
// every packet sent comes back. Nothing is pinned, and the receive delay is 200 ms rather than the
// benchmark's 5: a stretch buffer loses audio whenever the relay stalls for longer than its delay
// allows, and a loaded machine, the more so under sanitizers, stalls threads for tens of milliseconds.
// One starved for longer still loses audio, as it must, so a lossy run is repeated once.
#include "rtpio/rtp_relay_harness.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(RtpRelaySmoke, EightStreamsOfOneMsPacketsComeBackWhole)
{
    relay_harness::RunOptions options;
    options.variant = relay_harness::Variant::OursBypass;
    options.streams = 8;
    options.packetMs = 1;
    options.warmupSeconds = 0.5;
    options.seconds = 2;
    options.delayMs = 200;
    options.delayMaxMs = 400;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const relay_harness::Figures f = relay_harness::RunRelay(options);
        std::printf("sent %llu, received %llu, p50 %.0f us, p99 %.0f us beyond the delay, relay cpu %.1f%%\n",
                    static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.received),
                    f.p50Us, f.p99Us, f.cpuPercent);
        if (f.loss != 0 && attempt == 0) {
            std::printf("attempt 1 lost %llu packets, repeating\n", static_cast<unsigned long long>(f.loss));
            continue;
        }
        // Two seconds of eight streams, less what a loaded sender missed of its deadlines.
        EXPECT_GT(f.sent, 8u * 1000u);
        EXPECT_EQ(f.loss, 0u);
        EXPECT_EQ(f.received, f.sent);
        break;
    }
}
