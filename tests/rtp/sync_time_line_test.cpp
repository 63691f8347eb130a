#include "rtp/clock/sync_time_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using Network::SyncTimeLine;

namespace {

bool Reaches(const SyncTimeLine& line, std::int64_t reading, std::int64_t target)
{
    return line.Elapsed(line.Positions(reading)) >= target;
}

TEST(SyncTimeLine, ReadsPositionsExactly)
{
    SyncTimeLine line{44100, 1000000000};
    // 3 s and 1 ns: 132300 positions and a fraction that is cut off.
    EXPECT_EQ(line.Positions(3000000001), 132300);
    // Readings far beyond a 64-bit product still convert exactly.
    EXPECT_EQ(line.Positions(std::int64_t(1) << 62),
              static_cast<std::int64_t>(((__extension__(unsigned __int128) 1 << 62) * 44100) / 1000000000));
    line.speed = 1.5;
    EXPECT_EQ(line.Positions(2000000000), 132300);
    // A clock without a frequency reads as position 0 instead of dividing by it.
    EXPECT_EQ((SyncTimeLine{48000, 0}.Positions(12345)), 0);
}

// The computed wake-up is the very first reading at which the tick is due, whatever rounding the
// speed and the stretch ratio bring.
TEST(SyncTimeLine, FirstReadingIsTheEarliestDueOne)
{
    const struct
    {
        std::uint32_t syncFreq;
        std::uint32_t clockFreq;
        double speed;
        std::int64_t ratioNum;
        std::int64_t ratioDen;
    } lines[] = {
        {48000, 1000000000, 1.0, 0, 0},       {44100, 1000000000, 1.0, 0, 0},
        {44100, 1000000, 1.0, 0, 0},          {8000, 48000, 1.0, 0, 0},
        {48000, 1000000000, 2.0, 0, 0},       {44100, 1000000000, 0.37, 0, 0},
        {48000, 1000000000, 1.0, 2430, 2400}, {44100, 1000000000, 1.001, 99991, 100003},
        {96000, 1000000000, 1.0, 1, 3},
    };
    std::uint32_t seed = 99;
    for (const auto& l : lines) {
        for (int i = 0; i < 2000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            SyncTimeLine line{l.syncFreq, l.clockFreq, l.speed, 0, l.ratioNum, l.ratioDen};
            // A base somewhere in a month of uptime, a target up to a few seconds on.
            line.base = line.Positions(static_cast<std::int64_t>(seed) * 600000);
            const std::int64_t target = seed % (5 * l.syncFreq);
            const std::int64_t reading = line.FirstReadingReaching(target);
            ASSERT_TRUE(Reaches(line, reading, target)) << l.syncFreq << " " << l.speed << " " << target;
            ASSERT_FALSE(Reaches(line, reading - 1, target)) << l.syncFreq << " " << l.speed << " " << target;
        }
    }
}

TEST(SyncTimeLine, NoReadingReachesWithoutAClock)
{
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ((SyncTimeLine{48000, 0, 1.0, 0}.FirstReadingReaching(48)), kNever);
    EXPECT_EQ((SyncTimeLine{0, 1000000000, 1.0, 0}.FirstReadingReaching(48)), kNever);
    // A target beyond the end of the clock.
    EXPECT_EQ((SyncTimeLine{1, 1000000000, 1.0, 0}.FirstReadingReaching(std::int64_t(1) << 62)), kNever);
}

}  // namespace
